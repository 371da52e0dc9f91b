#include "corvane/softkey_control.h"
#include "corvane/softkey_status.h"

extern "C" const char* CvskStatusText(uint32_t status) {
#define CVSK_TEXT_ROW(name, code, sw, text) \
    if (status == (code)) return text;
    CVSK_STATUS_TABLE(CVSK_TEXT_ROW)
#undef CVSK_TEXT_ROW
    return "unknown status";
}
