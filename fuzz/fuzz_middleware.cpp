// The key exports against a middleware that says whatever the input says:
// statuses, counts, lengths and bytes. Nothing it answers may crash the
// library, make it write past a buffer, leave an exchange open or report a
// text it did not write.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "hostile_mw/session.h"

namespace {

HostileMwScriptFn g_script = nullptr;
HostileMwExchangeDepthFn g_depth = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Settings of its own, so device authentication has its root key and tag.
    char dir[] = "/tmp/fuzz-middleware-XXXXXX";
    if (!mkdtemp(dir)) hostile::Fail("no temporary directory");
    const std::string conf = std::string(dir) + "/keyinf.conf";
    FILE* f = std::fopen(conf.c_str(), "w");
    if (!f) hostile::Fail("cannot write the settings");
    std::fputs("root_key = FuzzDevAuthRoot1\ndiversification_tag = FZK1\n", f);
    std::fclose(f);
    setenv("CORVANE_KEYINF_CONF", conf.c_str(), 1);
    setenv("CORVANE_MIDDLEWARE", CORVANE_HOSTILE_MW, 1);
    void* module = dlopen(CORVANE_HOSTILE_MW, RTLD_NOW | RTLD_LOCAL);
    if (!module) hostile::Fail(dlerror());
    g_script = reinterpret_cast<HostileMwScriptFn>(dlsym(module, "HostileMwScript"));
    g_depth = reinterpret_cast<HostileMwExchangeDepthFn>(dlsym(module, "HostileMwExchangeDepth"));
    hostile::g_answered = reinterpret_cast<HostileMwAnsweredFn>(dlsym(module, "HostileMwAnswered"));
    if (!g_script || !g_depth || !hostile::g_answered)
        hostile::Fail("hostile middleware without its script entry");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hostile::Call call;
    size_t at = 0;
    if (!hostile::Decode(data, size, &call, &at)) return 0;
    g_script(data + at, size - at);
    const int32_t before = g_depth();
    (void)hostile::Run(call);
    // Every exchange that began has ended, failures included.
    if (g_depth() != before) hostile::Fail("exchange left open");
    return 0;
}
