#include "StateStore.h"

#include "ControlToken.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace pomra::server {

namespace {

// One server at a time: the lock is taken before SQLite reads the file and held until the server ends.
int lockFile(const std::string& path) {
  if (path == StateStore::kInMemory) return -1;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw StateError("state file " + path + ": cannot open it: " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    throw StateError("state file " + path + " is in use by another pomra-server");
  }
  return fd;
}

}  // namespace

StateStore::Lock::~Lock() {
  if (fd >= 0) ::close(fd);
}

StateStore::StateStore(const std::string& path)
    : path_(path),
      lock_{lockFile(path)},
      db_(std::make_unique<sqlite::Database>(path, "state file " + path)),
      writer_(*db_) {
  // Read what the file is before anything is written to it: a file that is not ours stays as it is.
  const bool fresh = StationRows::isNew(*db_, path);
  if (path != kInMemory) {
    db_->exec("PRAGMA locking_mode = EXCLUSIVE");  // no other process opens it: WAL needs no shared memory
    db_->exec("PRAGMA journal_mode = WAL");
    // Every commit reaches the disk before the event it records is sent.
    db_->exec("PRAGMA synchronous = FULL");
  }
  if (!fresh) saved_ = rows_.load(*db_);
}

StateStore::~StateStore() { stopWriter(); }

std::string StateStore::defaultPath() {
  const std::filesystem::path folder = defaultStateDirectory();
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) throw StateError("cannot make " + folder.string() + ": " + ec.message());
    ::chmod(folder.c_str(), 0700);
  }
  return (folder / "station.db").string();
}

void StateStore::seed(const Forecourt& forecourt) { rows_.seed(*db_, forecourt); }

StateStore::Commit StateStore::record(const Event& event, const Forecourt& forecourt) {
  StationRows::Write write = rows_.changes(event, forecourt);
  return write ? writer_.queue(std::move(write)) : 0;
}

}  // namespace pomra::server
