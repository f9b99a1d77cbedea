// The shell's end of one page's reply socket (see page_bridge_protocol.h): replies go out as
// records, their bytes written straight from the reply's pieces (a published frame is sent from
// the frame itself).
//
// Threads: `send` and `close` may be called from any thread. A record is written at once as far
// as the socket takes it; what it does not take waits in a queue that the socket's writer thread
// (started the first time the socket is full) writes as the page reads, so no caller ever waits
// for the page. Records never interleave.
//
// Ownership: shared by the transport's table of sockets, every reply still to be sent, and the
// writer thread; the descriptor closes when the last of them lets go.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/shell/gtk/page_bridge_protocol.h"
#include "platform/shell/page_channel.h"

namespace ql::platform::gtk {

class PageReplySocket : public std::enable_shared_from_this<PageReplySocket> {
 public:
  // Takes `fd`, a connected stream socket, and makes it non-blocking.
  static std::shared_ptr<PageReplySocket> adopt(int fd);
  ~PageReplySocket();
  PageReplySocket(const PageReplySocket&) = delete;
  PageReplySocket& operator=(const PageReplySocket&) = delete;

  int fd() const { return fd_; }

  // Sends `reply` as the record of call `call`. Dropped once the socket is closed. A reply too
  // large for one record goes as a rejection saying so.
  void send(std::uint64_t call, EncodedReply reply);
  // Sends the hello record carrying `token`.
  void send_hello(const std::string& token);
  // Drops what waits and sends nothing more; the page sees the end once the descriptor closes.
  void close();
  bool closed() const;

 private:
  explicit PageReplySocket(int fd) : fd_(fd) {}

  // One record: its header and its pieces, and how much of it is written.
  struct Record {
    unsigned char header[kReplyHeaderBytes];
    ReplyBytes pieces;
    std::size_t written = 0;
    std::size_t total() const { return sizeof header + pieces.size(); }
  };

  void enqueue(Record record);
  // Writes from the front of the queue until it is empty or the socket is full; false when the
  // socket failed (it is closed then). Requires lock_ held.
  bool write_queued();
  void writer_loop();

  const int fd_;
  mutable std::mutex lock_;       // Guards everything below; held while writing.
  std::condition_variable wake_;  // the writer thread waits on it for records
  std::deque<Record> queue_;      // Guarded by lock_; the front may be written in part.
  bool writer_running_ = false;   // Guarded by lock_.
  bool closed_ = false;           // Guarded by lock_.
};

}  // namespace ql::platform::gtk
