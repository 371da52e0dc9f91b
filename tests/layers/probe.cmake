# Compiles a file that holds nothing but #include "HEADER", with the include
# path of TARGET's own code (INCLUDES, directories joined by "|").
# EXPECT=compile: it must compile. EXPECT=refuse: it must fail, and for want
# of that very header, so another fault cannot pass for the refusal.
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
string(REPLACE "|" ";" dirs "${INCLUDES}")
set(include_args)
foreach(dir IN LISTS dirs)
  list(APPEND include_args "-I${dir}")
endforeach()
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/probe.cpp "#include \"${HEADER}\"\n")
execute_process(
  COMMAND ${CXX} ${flags} ${include_args} -fsyntax-only -x c++ ${WORK}/probe.cpp
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(EXPECT STREQUAL "compile")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TARGET} cannot include ${HEADER}:\n${err}")
  endif()
elseif(EXPECT STREQUAL "refuse")
  if(result EQUAL 0)
    message(FATAL_ERROR "${TARGET} can include ${HEADER}, against the layering")
  endif()
  # gcc: "HEADER: No such file or directory"; clang: "'HEADER' file not found".
  string(FIND "${err}" "${HEADER}: No such file or directory" gcc_at)
  string(FIND "${err}" "'${HEADER}' file not found" clang_at)
  if(gcc_at EQUAL -1 AND clang_at EQUAL -1)
    message(FATAL_ERROR "${TARGET} including ${HEADER} failed for another reason:\n${err}")
  endif()
else()
  message(FATAL_ERROR "EXPECT must be compile or refuse")
endif()
