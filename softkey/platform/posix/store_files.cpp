#include "platform/store_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corvane/softkey_status.h"

namespace corvane::softkey::os {

bool IsAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

uint32_t CheckPrivateDirectory(const std::string& dir, std::string* problem) {
    auto refuse = [&](uint32_t rc, const std::string& what) {
        if (problem != nullptr) *problem = what;
        return rc;
    };
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return CVSK_KEY_NOT_FOUND;
        return refuse(CVSK_NO_STORE, std::string("cannot be reached: ") + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return refuse(CVSK_NO_STORE, "is not a directory");
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    // As ssh refuses a key file: whoever else may write the directory could
    // swap a key file, plant a FIFO or hold its locks.
    if (st.st_uid != geteuid()) {
        passwd pw{}, *found = nullptr;
        char buf[1024];
        std::string owner = "uid " + std::to_string(st.st_uid);
        if (getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
            owner += std::string(", ") + found->pw_name;
        return refuse(CVSK_STORE_UNSAFE, "is owned by another user (" + owner + "); refused");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return refuse(CVSK_STORE_UNSAFE,
                      std::string("is writable by ") +
                          ((st.st_mode & S_IWOTH) != 0 ? "others" : "its group") + " (mode " +
                          mode + "); refused: chmod 700 " + dir);
    if (faccessat(AT_FDCWD, dir.c_str(), R_OK | X_OK, AT_EACCESS) != 0)
        return refuse(CVSK_NO_STORE,
                      std::string("cannot be read (mode ") + mode + "): " + std::strerror(errno));
    return CVSK_OK;
}

bool RestrictToOwner(const std::string& dir) { return chmod(dir.c_str(), 0700) == 0; }

namespace {

bool MakeDirs(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash))) return false;
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

bool MakePrivateDirectories(const std::string& path, std::string* problem) {
    if (MakeDirs(path)) return true;
    if (problem != nullptr) *problem = std::strerror(errno);
    return false;
}

bool MakeDirectory(const std::string& path, std::string* problem) {
    if (mkdir(path.c_str(), 0755) == 0) return true;
    if (problem != nullptr) *problem = std::strerror(errno);
    return false;
}

Listing ListDirectory(const std::string& dir, std::vector<std::string>* names,
                      std::string* problem) {
    names->clear();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        if (errno == ENOENT) return Listing::Missing;
        if (problem != nullptr) *problem = std::strerror(errno);
        return Listing::Failed;
    }
    while (dirent* ent = readdir(d))
        if (std::strcmp(ent->d_name, ".") != 0 && std::strcmp(ent->d_name, "..") != 0)
            names->push_back(ent->d_name);
    closedir(d);
    return Listing::Ok;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool IsAbsent(const platform::FileCheck& check) {
    return check.problem == platform::FileProblem::Missing && check.error == ENOENT;
}

namespace {

Removal Removed(int rc, std::string* problem) {
    if (rc == 0) return Removal::Removed;
    if (errno == ENOENT) return Removal::Missing;
    if (problem != nullptr) *problem = std::strerror(errno);
    return Removal::Failed;
}

}  // namespace

Removal RemoveFile(const std::string& path, std::string* problem) {
    return Removed(unlink(path.c_str()), problem);
}

Removal RemoveEmptyDirectory(const std::string& path, std::string* problem) {
    return Removed(rmdir(path.c_str()), problem);
}

bool ReplaceWithNewFile(const std::string& dir, const std::string& temporary,
                        const std::string& target, std::span<const uint8_t> data) {
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    bool ok = done == data.size() && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temporary.c_str(), target.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    ok = fsync(dfd) == 0;
    close(dfd);
    return ok;
}

void SyncDirectory(const std::string& dir) {
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) fsync(dfd), close(dfd);
}

bool HidFileTreeRead() { return true; }

bool IsSystemDeviceTree(const std::string& root) {
    char real[PATH_MAX];
    return realpath(root.c_str(), real) != nullptr && std::strcmp(real, "/sys") == 0;
}

}  // namespace corvane::softkey::os
