// Sealed memory files on Linux: memfd_create, ftruncate, seals.
#include "platform/memory_file.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/fd.h"

namespace trvk {

namespace {

int newMemoryFile() { return ::memfd_create("trvk-value", MFD_CLOEXEC | MFD_ALLOW_SEALING); }

bool addSeals(int fd) { return ::fcntl(fd, F_ADD_SEALS, requiredMemoryFileSeals()) == 0; }

}  // namespace

int requiredMemoryFileSeals() { return F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL; }

MemoryFile::~MemoryFile() {
  if (writable_ != nullptr) ::munmap(writable_, writableSize_);
  if (mapping_ != nullptr) ::munmap(const_cast<char*>(mapping_), size_);
  if (fd_ >= 0) ::close(fd_);
}

OSErr MemoryFile::create(std::size_t size, std::unique_ptr<MemoryFile>* out) {
  if (out == nullptr) return paramErr;
  const int fd = newMemoryFile();
  if (fd < 0) return ioErr;
  std::unique_ptr<MemoryFile> file(new (std::nothrow) MemoryFile(fd, size));
  if (!file) {
    ::close(fd);
    return memFullErr;
  }
  if (!file->mapWritable()) return ioErr;
  *out = std::move(file);
  return noErr;
}

bool MemoryFile::mapWritable() {
  // One byte more than asked: the last one takes a terminator, as a heap
  // buffer of size + 1 would, and is cut off at the seal.
  const std::size_t length = size_ + 1;
  if (::ftruncate(fd_, off_t(length)) != 0) return false;
  // Not populated: the size is what the client claims, and only the bytes
  // that come may cost memory (a claim of a gigabyte with nothing behind it
  // must not take a gigabyte).
  void* map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (map == MAP_FAILED) return false;
  writable_ = static_cast<char*>(map);
  writableSize_ = length;
  return true;
}

OSErr MemoryFile::createFrom(int source, std::size_t size, std::unique_ptr<MemoryFile>* out,
                             std::size_t* got) {
  if (out == nullptr || got == nullptr) return paramErr;
  struct stat st {};
  if (source < 0 || ::fstat(source, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)))
    return paramErr;
  const int fd = newMemoryFile();
  if (fd < 0) return ioErr;
  std::unique_ptr<MemoryFile> file(new (std::nothrow) MemoryFile(fd, size));
  if (!file) {
    ::close(fd);
    return paramErr;
  }
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = 0;
    if (S_ISREG(st.st_mode)) {
      n = ::sendfile(fd, source, nullptr, size - done);
    } else {
      loff_t at = loff_t(done);
      n = ::splice(source, nullptr, fd, &at, size - done, SPLICE_F_MOVE);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && done == 0) return paramErr;  // the kernel will not: the caller reads
    if (n <= 0) break;
    done += std::size_t(n);
  }
  // Room for the terminator behind what came, as create gives. Bytes were
  // taken from source by now: a failure here is memFullErr, never the
  // paramErr that asks the caller to read source itself.
  if (!file->mapWritable()) return memFullErr;
  *got = done;
  *out = std::move(file);
  return noErr;
}

OSErr MemoryFile::seal(std::size_t size) {
  if (writable_ == nullptr || size > size_) return paramErr;
  // A writable shared mapping would keep the write seal off; its pages leave
  // this process's resident set with it (the file keeps them).
  ::munmap(writable_, writableSize_);
  writable_ = nullptr;
  size_ = size;
  if (::ftruncate(fd_, off_t(size)) != 0 || !addSeals(fd_)) return ioErr;
  return noErr;
}

OSErr MemoryFile::copyOf(std::string_view bytes, std::shared_ptr<const MemoryFile>* out) {
  if (out == nullptr) return paramErr;
  const int fd = newMemoryFile();
  if (fd < 0) return ioErr;
  std::shared_ptr<MemoryFile> file;
  try {
    file.reset(new MemoryFile(fd, bytes.size()));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return memFullErr;
  }
  if (!writeAll(fd, bytes) || !addSeals(fd)) return ioErr;
  *out = std::move(file);
  return noErr;
}

OSErr MemoryFile::adopt(int fd, std::uint64_t size, std::uint64_t maxSize,
                        std::shared_ptr<const MemoryFile>* out) {
  if (fd < 0) return errAECorruptData;
  std::shared_ptr<MemoryFile> file;
  try {
    file.reset(new MemoryFile(fd, 0));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return memFullErr;
  }
  // Only a file of the shared-memory file system, all its seals set, of the
  // size named: its bytes can then change neither under our reading nor in
  // size, and reading it within that size never faults. Another kind of file
  // (a pipe, a regular file, a file of huge pages whose pool may run dry)
  // is refused.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  struct stat st {};
  struct statfs fs {};
  if (seals < 0 || (seals & requiredMemoryFileSeals()) != requiredMemoryFileSeals() ||
      ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      std::uint64_t(st.st_size) != size || size > maxSize || ::fstatfs(fd, &fs) != 0 ||
      fs.f_type != TMPFS_MAGIC)
    return errAECorruptData;
  file->size_ = std::size_t(size);
  *out = std::move(file);
  return noErr;
}

OSErr MemoryFile::view(std::string_view* bytes) const {
  if (bytes == nullptr) return paramErr;
  if (writable_ != nullptr) {
    *bytes = std::string_view(writable_, size_);
    return noErr;
  }
  if (size_ == 0) {
    *bytes = {};
    return noErr;
  }
  std::call_once(mapped_, [this] {
    void* map = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
    if (map != MAP_FAILED) mapping_ = static_cast<const char*>(map);
  });
  if (mapping_ == nullptr) return memFullErr;
  *bytes = std::string_view(mapping_, size_);
  return noErr;
}

OSErr MemoryFile::copyOut(std::size_t offset, void* to, std::size_t count) const {
  if (offset > size_ || count > size_ - offset || (to == nullptr && count > 0)) return paramErr;
  if (writable_ != nullptr) {
    std::copy_n(writable_ + offset, count, static_cast<char*>(to));
    return noErr;
  }
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n =
        ::pread(fd_, static_cast<char*>(to) + done, count - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ioErr;
    done += std::size_t(n);
  }
  return noErr;
}

}  // namespace trvk
