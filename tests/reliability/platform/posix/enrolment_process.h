// Another process enrolling on the software key: here a fork of this one,
// which has the library, the store and the settings as the test set them up.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "enrol_once.h"

namespace corvane::reliability {

// Started by the constructor, the process lists the keys (binding the
// library to the key's module), then waits until Go() and then makes
// one enrolment (EnrolOnce). A process still running when the object goes
// is killed.
class EnrolmentProcess {
public:
    EnrolmentProcess(const std::string& serial, const std::string& requestFile) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[1]);
            // A stuck lock must fail the test, not hang it.
            alarm(120);
            ListKeys();
            char go = 0;
            // The parent gone before Go(): nothing to do.
            if (read(fds[0], &go, 1) != 1) _exit(2);
            _exit(EnrolOnce(serial, requestFile));
        }
        close(fds[0]);
        if (pid_ > 0)
            go_ = fds[1];
        else
            close(fds[1]);
    }
    ~EnrolmentProcess() {
        if (pid_ > 0) Kill();
        if (go_ >= 0) close(go_);
    }
    EnrolmentProcess(const EnrolmentProcess&) = delete;
    EnrolmentProcess& operator=(const EnrolmentProcess&) = delete;

    bool started() const { return pid_ > 0; }

    // Returns once the process has been told to enrol.
    void Go() {
        if (go_ < 0) return;
        const char go = 'g';
        (void)!write(go_, &go, 1);
        close(go_);
        go_ = -1;
    }

    // Exit status 0, within the process's own time limit.
    bool Succeeded() {
        if (pid_ <= 0) return false;
        int status = 0;
        const bool reaped = waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Ends the process where it stands and waits for it.
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int status = 0;
        (void)waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
};

}  // namespace corvane::reliability
