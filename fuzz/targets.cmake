# The libFuzzer targets, fuzz/<name>.cpp each: built in the fuzz tree and
# replayed on their seeds in the ordinary builds (tests/reliability).
set(CORVANE_FUZZ_TARGETS
  fuzz_base64 fuzz_base64_paths fuzz_bstr fuzz_cert fuzz_cert_attribute fuzz_cert_decoder
  fuzz_der fuzz_enrolment_check fuzz_key_file fuzz_middleware fuzz_name fuzz_name_text
  fuzz_request fuzz_settings fuzz_time)
