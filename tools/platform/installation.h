// Where corvane-key finds what the library uses, the way the library finds
// it on this system: the library file itself, the middleware module when no
// setting names one, the provider registration and the HID device list.
// The findings beyond these are the same everywhere (diagnose.cpp).
#pragma once

#include <string>

#include "diagnose.h"
#include "platform/file_read.h"

namespace corvane::tool::os {

// The library's file as the system names it (libCorvaneKeyInfUser.so.<v>,
// CorvaneKeyInfUser.dll), for messages.
extern const char kLibraryName[];
// The middleware module's file name the library loads.
extern const char kMiddlewareName[];

// A module loaded for the life of the object.
class LoadedModule {
public:
    LoadedModule() = default;
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    // Loads a module by absolute path or, a bare name, through the search
    // the library uses. False with the loader's words in *why.
    bool Load(const std::string& nameOrPath, std::string* why);
    void* Symbol(const char* name) const;

private:
    void* handle_ = nullptr;
};

// The middleware to load when CORVANE_MIDDLEWARE is not set: its file
// beside the library when there, else its name for the loader's search.
// `shown` says which, for a person.
struct MiddlewareChoice {
    std::string load;
    std::string shown;
};
MiddlewareChoice DefaultMiddleware(const LibraryFile& library);

// Whether the module file at an absolute path may be handed to the loader:
// a regular file (links followed), never waited on.
platform::FileCheck CheckModuleFile(const std::string& path);

}  // namespace corvane::tool::os
