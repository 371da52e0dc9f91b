#include "platform/process.h"

#include <dlfcn.h>
#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace corvane::softkey::os {

std::optional<std::string> Setting(const char* name) {
    const char* v = secure_getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

uint32_t CurrentProcessId() { return uint32_t(getpid()); }

std::string OwnDirectory() {
    Dl_info info{};
    std::string path;
    if (dladdr(reinterpret_cast<void*>(&OwnDirectory), &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] == '/')
        path = info.dli_fname;
    if (path.empty()) {
        char buf[4096];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) return {};
        path.assign(buf, size_t(n));
    }
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string DefaultStoreDirectory() {
    if (const char* x = secure_getenv("XDG_DATA_HOME"); x != nullptr && x[0] == '/')
        return std::string(x) + "/corvane-softkey";
    std::string home;
    if (const char* h = secure_getenv("HOME"); h != nullptr && h[0] == '/') {
        home = h;
    } else if (passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        home = pw->pw_dir;
    }
    if (home.empty()) return {};
    return home + "/.local/share/corvane-softkey";
}

// A thread-specific key rather than thread_local: the module can still be
// unloaded.
ThreadSlot::ThreadSlot(End end) {
    pthread_key_t key{};
    ok_ = pthread_key_create(&key, end) == 0;
    key_ = uintptr_t(key);
}

ThreadSlot::~ThreadSlot() {
    if (ok_) pthread_key_delete(pthread_key_t(key_));
}

void* ThreadSlot::Get() const { return ok_ ? pthread_getspecific(pthread_key_t(key_)) : nullptr; }

bool ThreadSlot::Set(void* value) {
    return ok_ && pthread_setspecific(pthread_key_t(key_), value) == 0;
}

}  // namespace corvane::softkey::os
