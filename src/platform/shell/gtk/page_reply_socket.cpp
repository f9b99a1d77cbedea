/*
 * Writes reply records to a page's socket without blocking the caller. send and send_hello build a
 * record (a 16-byte header plus shared byte pieces) and enqueue it under lock_. A lone record is
 * written at once on the caller's thread. Whatever the socket cannot take waits in queue_ for a
 * detached writer thread, which is started on demand, holds a shared reference, and polls until
 * the page reads. close, a write error, or a failed thread start marks the socket closed and drops
 * the queue; records enqueued later are ignored.
 */
#include "platform/shell/gtk/page_reply_socket.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/shell/gtk/page_bridge_protocol.h"

namespace ql::platform::gtk {

namespace {

// How long the writer thread waits for the page to read before it looks whether the socket was
// closed meanwhile.
constexpr int kWriterPollMs = 200;
// Asked of the socket, so that most replies (a frame included) fit in it at once; the system
// may give less.
constexpr int kSendBufferBytes = 4 * 1024 * 1024;

// `text` as the one piece of a record, without a copy.
ReplyBytes text_pieces(std::string text) {
  // Shared ownership lets the piece point into the string while the record keeps the string alive.
  auto owned = std::make_shared<const std::string>(std::move(text));
  ReplyBytes pieces;
  pieces.append(owned, {reinterpret_cast<const std::uint8_t*>(owned->data()), owned->size()});
  return pieces;
}

}  // namespace

std::shared_ptr<PageReplySocket> PageReplySocket::adopt(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // The size asked for is a request only; a failure here is ignored.
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
  // A shared_ptr is required because the writer thread takes shared_from_this.
  return std::shared_ptr<PageReplySocket>(new PageReplySocket(fd));
}

PageReplySocket::~PageReplySocket() { ::close(fd_); }

void PageReplySocket::send(std::uint64_t call, EncodedReply reply) {
  if (reply.kind != EncodedReply::Kind::kBytes) {
    reply.bytes = text_pieces(std::move(reply.text));
  }
  // The header's length field has 32 bits. A larger reply is replaced by a short rejection that
  // fits.
  if (reply.bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    reply = encode_reply(Reply::reject("the answer is too large for the page"));
    reply.bytes = text_pieces(std::move(reply.text));
  }
  Record record;
  write_reply_header({call, static_cast<std::uint32_t>(reply.kind),
                      static_cast<std::uint32_t>(reply.bytes.size())},
                     record.header);
  record.pieces = std::move(reply.bytes);
  enqueue(std::move(record));
}

void PageReplySocket::send_hello(const std::string& token) {
  Record record;
  write_reply_header({0, kHelloKind, static_cast<std::uint32_t>(token.size())}, record.header);
  record.pieces = text_pieces(token);
  enqueue(std::move(record));
}

void PageReplySocket::close() {
  {
    std::lock_guard g(lock_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    // Shutting down both directions makes a writer blocked in poll return, and makes later sends
    // fail.
    shutdown(fd_, SHUT_RDWR);
  }
  wake_.notify_all();
}

bool PageReplySocket::closed() const {
  std::lock_guard g(lock_);
  return closed_;
}

void PageReplySocket::enqueue(Record record) {
  std::unique_lock g(lock_);
  if (closed_) return;
  queue_.push_back(std::move(record));
  // Only the front may be written; a record behind others waits for the writer thread.
  if (queue_.size() == 1 && (!write_queued() || queue_.empty())) return;
  // A leftover record (partly written, or queued behind others) needs the writer; a new thread
  // starts only when none is running.
  if (!writer_running_) {
    try {
      // The thread holds a shared reference, so the socket outlives it even if every other owner
      // lets go.
      std::thread([self = shared_from_this()] { self->writer_loop(); }).detach();
    } catch (const std::system_error&) {
      // Without a writer the queue could never drain, so the socket is given up instead.
      closed_ = true;
      queue_.clear();
      shutdown(fd_, SHUT_RDWR);
      return;
    }
    writer_running_ = true;
  }
  g.unlock();
  wake_.notify_one();
}

// Runs with lock_ held. Returns false only on a write error, after dropping the queue; returns
// true when the queue emptied or the socket is full.
bool PageReplySocket::write_queued() {
  while (!queue_.empty()) {
    Record& record = queue_.front();
    std::vector<iovec> parts;
    // Bytes already sent are skipped by offset. With 10 written, the header adds its last 6 bytes
    // and every piece goes in whole.
    std::size_t skip = record.written;
    auto add = [&](const void* data, std::size_t size) {
      if (skip >= size) {
        skip -= size;
        return;
      }
      // At most IOV_MAX parts go per call; the remainder is sent on a later pass of the loop.
      if (parts.size() < IOV_MAX) {
        parts.push_back({const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(data)) + skip,
                         size - skip});
      }
      skip = 0;
    };
    add(record.header, sizeof record.header);
    for (const ReplyBytes::Piece& piece : record.pieces.pieces())
      add(piece.bytes.data(), piece.bytes.size());
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = parts.size();
    // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE. n may count only part of the
    // record.
    const ssize_t n = sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      closed_ = true;
      queue_.clear();
      return false;
    }
    record.written += static_cast<std::size_t>(n);
    // After a partial write, the record stays at the front with its offset advanced, and the loop
    // sends the rest.
    if (record.written == record.total()) queue_.pop_front();
  }
  return true;
}

void PageReplySocket::writer_loop() {
  std::unique_lock g(lock_);
  for (;;) {
    wake_.wait(g, [this] { return closed_ || !queue_.empty(); });
    if (closed_ || !write_queued()) break;
    if (queue_.empty()) continue;
    // The socket is full: wait until the page reads.
    g.unlock();
    pollfd p{fd_, POLLOUT, 0};
    poll(&p, 1, kWriterPollMs);
    g.lock();
  }
  // This is cleared under the lock, so the next enqueue that leaves a record behind starts a fresh
  // thread.
  writer_running_ = false;
}

}  // namespace ql::platform::gtk
