// Reading and writing DER objects as files: PEM, DER or Base64 text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tool {

using Bytes = std::vector<uint8_t>;

// Thrown for a file that cannot be read or holds no object of the kind asked for.
struct InputError {
    std::string message;
};

// Largest input file taken (a certificate, request, envelope or CA bundle).
inline constexpr size_t kMaxInputFile = 16u << 20;

// Whole file of at most kMaxInputFile bytes; "-" reads standard input. A
// FIFO, device or directory is refused, never waited on. Throws InputError.
Bytes ReadFileBytes(const std::string& path);

// How a file's object is written: told apart from its content (Auto), or as
// the user says (--inform).
enum class InputForm { Auto, Pem, Der, Base64 };

// "auto", "pem", "der" or "base64", any case; false for anything else.
bool ParseInputForm(std::string_view text, InputForm* form);

// The DER of the first object in `content`: a PEM block with one of `labels`,
// raw DER (starts with a SEQUENCE tag) or Base64 text (line breaks allowed);
// `form` other than Auto takes only that form. Throws InputError naming `what`.
Bytes DecodeDerObject(const Bytes& content, std::initializer_list<std::string_view> labels,
                      const std::string& what, InputForm form = InputForm::Auto);

// Every certificate of a PEM bundle, or the one certificate of a DER or Base64 file.
std::vector<Bytes> DecodeCertificates(const Bytes& content, const std::string& what,
                                      InputForm form = InputForm::Auto);

// Strict Base64 (no line breaks) of `der`, and the reverse; Decode throws InputError.
std::string Base64Encode(const Bytes& der);
Bytes Base64Decode(std::string_view text, const std::string& what);

// PEM text of one object under `label`.
std::string PemEncode(const Bytes& der, const std::string& label);

}  // namespace corvane::tool
