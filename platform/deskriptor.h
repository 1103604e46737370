// A file descriptor with an owner: closed once, when its owner ends.
#pragma once

#include <unistd.h>
#include <utility>

class Deskriptor {
  public:
    // No descriptor (-1).
    Deskriptor() = default;
    // Takes ownership of `fd`; a negative value means none.
    explicit Deskriptor(int fd) : fd_(fd) {}
    Deskriptor(const Deskriptor&) = delete;
    Deskriptor& operator=(const Deskriptor&) = delete;
    Deskriptor(Deskriptor&& anderer) noexcept : fd_(anderer.release()) {}
    Deskriptor& operator=(Deskriptor&& anderer) noexcept {
        if (this != &anderer) zuruecksetzen(anderer.release());
        return *this;
    }
    ~Deskriptor() { zuruecksetzen(); }

    // The descriptor, still owned; -1 when there is none.
    int get() const { return fd_; }
    // True when a descriptor is owned.
    explicit operator bool() const { return fd_ >= 0; }
    // The descriptor, no longer owned (the caller closes it); -1 when there was none.
    int release() { return std::exchange(fd_, -1); }
    // Closes the owned descriptor (if any) and takes `fd` instead.
    void zuruecksetzen(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};
