#include "platform/shared_object.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::platform {

std::string PosixObjectName(std::string_view windowsName) {
    std::string out = "/";
    for (char c : windowsName) out += (c == '\\' || c == '/') ? '_' : c;
    return out;
}

Status WindowsError(int err) {
    switch (err) {
        case ENOENT:
            return FromCode(2);  // ERROR_FILE_NOT_FOUND
        case EACCES:
        case EPERM:
            return FromCode(5);  // ERROR_ACCESS_DENIED
        case ENOMEM:
        case ENOSPC:
            return FromCode(8);  // ERROR_NOT_ENOUGH_MEMORY
        case EMFILE:
        case ENFILE:
            return FromCode(4);  // ERROR_TOO_MANY_OPEN_FILES
        case EEXIST:
            return FromCode(183);  // ERROR_ALREADY_EXISTS
        case ETIMEDOUT:
            return FromCode(258);  // WAIT_TIMEOUT
        case EINVAL:
        case ENAMETOOLONG:
            return FromCode(123);  // ERROR_INVALID_NAME
        default:
            return FromCode(31);  // ERROR_GEN_FAILURE
    }
}

void RemoveNamedObjects(const std::string& posixName) {
    (void)sem_unlink(posixName.c_str());
    (void)shm_unlink(posixName.c_str());
}

Status NamedSemaphore::Create(const std::string& posixName) {
    Close();
    sem_t* s = sem_open(posixName.c_str(), O_CREAT | O_EXCL, 0600, 1u);
    if (s == SEM_FAILED) return WindowsError(errno);
    sem_ = s;
    name_ = posixName;
    return Status::Ok;
}

Status NamedSemaphore::OpenOrCreate(const std::string& posixName) {
    Close();
    sem_t* s = sem_open(posixName.c_str(), O_CREAT, 0600, 1u);
    if (s == SEM_FAILED) return WindowsError(errno);
    sem_ = s;
    name_ = posixName;
    return Status::Ok;
}

Status WaitSemaphore(sem_t* sem, uint32_t timeoutMs) {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += long(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (sem_timedwait(sem, &deadline) != 0) {
        if (errno != EINTR) return WindowsError(errno);
    }
    return Status::Ok;
}

Status NamedSemaphore::Wait(uint32_t timeoutMs) {
    if (!sem_) return FromCode(6);  // ERROR_INVALID_HANDLE
    return WaitSemaphore(sem_, timeoutMs);
}

void NamedSemaphore::Post() {
    if (sem_) (void)sem_post(sem_);
}

void NamedSemaphore::Close(bool unlink) {
    if (sem_) (void)sem_close(sem_);
    if (unlink && !name_.empty()) (void)sem_unlink(name_.c_str());
    sem_ = nullptr;
    name_.clear();
}

Status SharedMemory::Create(const std::string& posixName, size_t size) {
    Close();
    int fd = shm_open(posixName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return WindowsError(errno);
    if (ftruncate(fd, off_t(size)) != 0) {
        Status s = WindowsError(errno);
        close(fd);
        (void)shm_unlink(posixName.c_str());
        return s;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        Status s = WindowsError(errno);
        close(fd);
        (void)shm_unlink(posixName.c_str());
        return s;
    }
    fd_ = fd;
    data_ = p;
    size_ = size;
    name_ = posixName;
    return Status::Ok;
}

void SharedMemory::Close(bool unlink) {
    if (data_) (void)munmap(data_, size_);
    if (fd_ >= 0) (void)close(fd_);
    if (unlink && !name_.empty()) (void)shm_unlink(name_.c_str());
    data_ = nullptr;
    fd_ = -1;
    size_ = 0;
    name_.clear();
}

Status PrivateMapping::Create(const std::string& label, size_t size) {
    Close();
    // The guard sits past the caller's bytes, aligned for a semaphore.
    const size_t at = (size + alignof(sem_t) - 1) / alignof(sem_t) * alignof(sem_t);
    const size_t length = at + sizeof(sem_t);
    // The kernel takes at most 249 bytes of label.
    const std::string name = label.substr(0, 249);
    int fd = memfd_create(name.c_str(), MFD_CLOEXEC);
    if (fd < 0) return WindowsError(errno);
    void* p = MAP_FAILED;
    if (ftruncate(fd, off_t(length)) == 0)
        p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    const int err = errno;
    (void)close(fd);  // the mapping keeps the memory
    if (p == MAP_FAILED) return WindowsError(err);
    auto* guard = reinterpret_cast<sem_t*>(static_cast<uint8_t*>(p) + at);
    if (sem_init(guard, 0, 1) != 0) {
        const int initErr = errno;
        (void)munmap(p, length);
        return WindowsError(initErr);
    }
    data_ = p;
    length_ = length;
    guard_ = guard;
    return Status::Ok;
}

Status PrivateMapping::Lock(uint32_t timeoutMs) {
    if (!guard_) return FromCode(6);
    return WaitSemaphore(guard_, timeoutMs);
}

void PrivateMapping::Unlock() {
    if (guard_) (void)sem_post(guard_);
}

void PrivateMapping::Close() {
    if (guard_) (void)sem_destroy(guard_);
    if (data_) (void)munmap(data_, length_);
    data_ = nullptr;
    length_ = 0;
    guard_ = nullptr;
}

namespace {

struct MutexRecord {
    std::atomic<uint32_t> owner;  // process ID of the holder, 0 when free
    std::atomic<int32_t> users;   // processes that have it open
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

bool ProcessAlive(uint32_t pid) { return kill(pid_t(pid), 0) == 0 || errno != ESRCH; }

}  // namespace

Status NamedMutexObject::Open(const std::string& posixName) {
    Close();
    CORVANE_TRY(sem_.OpenOrCreate(posixName));
    int fd = shm_open(posixName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        Status s = WindowsError(errno);
        sem_.Close();
        return s;
    }
    // A new object reads as zeros: no owner, no users.
    void* p = MAP_FAILED;
    if (ftruncate(fd, sizeof(MutexRecord)) == 0)
        p = mmap(nullptr, sizeof(MutexRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        Status s = WindowsError(errno);
        close(fd);
        sem_.Close();
        return s;
    }
    fd_ = fd;
    record_ = p;
    name_ = posixName;
    static_cast<MutexRecord*>(record_)->users.fetch_add(1);
    return Status::Ok;
}

Status NamedMutexObject::Lock(uint32_t timeoutMs) {
    if (!record_) return FromCode(6);
    auto* r = static_cast<MutexRecord*>(record_);
    const uint32_t self = uint32_t(getpid());
    uint32_t waited = 0;
    for (;;) {
        const uint32_t slice = timeoutMs - waited < 100 ? timeoutMs - waited : 100;
        Status s = sem_.Wait(slice);
        if (Ok(s)) {
            r->owner.store(self);
            return Status::Ok;
        }
        if (s != FromCode(258)) return s;
        uint32_t owner = r->owner.load();
        if (owner && owner != self && !ProcessAlive(owner) &&
            r->owner.compare_exchange_strong(owner, self))
            return Status::Ok;  // abandoned by a dead holder: ours now
        waited += slice;
        if (waited >= timeoutMs) return FromCode(258);
    }
}

void NamedMutexObject::Unlock() {
    if (!record_) return;
    static_cast<MutexRecord*>(record_)->owner.store(0);
    sem_.Post();
}

void NamedMutexObject::Close() {
    bool last = false;
    if (record_) {
        last = static_cast<MutexRecord*>(record_)->users.fetch_sub(1) == 1;
        (void)munmap(record_, sizeof(MutexRecord));
    }
    if (fd_ >= 0) (void)close(fd_);
    if (last) {
        (void)shm_unlink(name_.c_str());
        (void)sem_unlink(name_.c_str());
    }
    sem_.Close();
    record_ = nullptr;
    fd_ = -1;
    name_.clear();
}

}  // namespace corvane::platform
