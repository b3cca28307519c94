/*
 * Acts as a minimal MongoDB server on a loopback port, speaking just enough of the wire protocol
 * for a driver to connect, insert, find and drop. An accept thread starts one serving thread per
 * connection. Each message is read in full, parsed as OP_MSG (sections, document sequences, flags)
 * or as a legacy OP_QUERY hello, and answered from an in-memory map of namespaces to stored raw
 * BSON documents. Command names, stored documents and the client fds and threads are shared under
 * mu_, and the destructor stops the acceptor first, then wakes and joins the clients. Any parse
 * failure throws ProtocolError, which ends only that connection.
 */
#include "tests/support/mongo_responder.h"

#include <bson/bson.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace corvane_test {
namespace {

constexpr std::int32_t kOpReply = 1;
constexpr std::int32_t kOpQuery = 2004;
constexpr std::int32_t kOpMsg = 2013;
constexpr std::uint32_t kChecksumPresent = 1u << 0;
constexpr std::uint32_t kMoreToCome = 1u << 1;
// Flag bits 0 to 15 must be understood by a receiver; serve closes a connection whose message sets
// one of them other than checksumPresent and moreToCome.
constexpr std::uint32_t kRequiredBits = 0xFFFFu;  // bits a receiver must understand
// The same limit is enforced on incoming messages and advertised in the hello reply as
// maxMessageSizeBytes, so a driver never sends more than serve accepts.
constexpr std::int32_t kMaxMessageBytes = 48000000;
constexpr std::int32_t kMaxWireVersion = 17;

// The wire's integers are little-endian whatever the host.
std::int32_t read_i32(const std::uint8_t* p) {
  // Each byte is widened to unsigned before shifting, so no sign bits spread; bytes 01 00 00 00
  // read as 1.
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
      static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}
void put_i32(std::string& out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((u >> (8 * i)) & 0xFF);
}
void put_i64(std::string& out, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((u >> (8 * i)) & 0xFF);
}

// Loops over short reads; a false return means EOF or an error before n bytes arrived.
bool read_all(int fd, std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, data, n, 0);
    if (got <= 0) return false;
    data += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE.
    const ssize_t put = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One BSON document at `pos` within [pos, end): its bytes, checked for a sane length.
std::string_view document_at(const std::uint8_t* data, std::size_t pos, std::size_t end) {
  // A document needs at least its 4-byte length and terminating NUL, so fewer than 5 bytes cannot
  // hold one.
  if (end < pos + 5) throw ProtocolError("truncated document");
  const std::int32_t len = read_i32(data + pos);
  // The declared length must fit in [pos, end) and end on a NUL; this is checked before libbson
  // sees the bytes. The returned view points into the caller's buffer and is only valid while that
  // buffer is unchanged.
  if (len < 5 || static_cast<std::size_t>(len) > end - pos || data[pos + len - 1] != 0) {
    throw ProtocolError("bad document length");
  }
  bson_t probe;
  if (!bson_init_static(&probe, data + pos, static_cast<std::size_t>(len)))
    throw ProtocolError("bad document");
  return {reinterpret_cast<const char*>(data + pos), static_cast<std::size_t>(len)};
}

Doc doc_from(std::string_view bytes) {
  // Copies the bytes into an owned document, so it outlives the message buffer that the view
  // pointed into.
  Doc d(bson_new_from_data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!d) throw ProtocolError("bad document");
  return d;
}

// The body of an OP_MSG with its document sequences appended as arrays.
Doc op_msg_command(const std::uint8_t* data, std::size_t size, std::uint32_t flags) {
  // Sections start after the 16-byte header and 4-byte flags; a trailing checksum is excluded from
  // the section area and never verified.
  const std::size_t end = size - ((flags & kChecksumPresent) != 0 ? 4 : 0);
  std::size_t pos = 20;
  Doc body;
  std::vector<std::pair<std::string, std::vector<std::string_view>>> sequences;
  while (pos < end) {
    const std::uint8_t kind = data[pos++];
    if (kind == 0) {
      if (body) throw ProtocolError("two body sections");
      const std::string_view doc = document_at(data, pos, end);
      body = doc_from(doc);
      pos += doc.size();
    } else if (kind == 1) {
      if (end < pos + 4) throw ProtocolError("truncated sequence");
      const std::int32_t seq_size = read_i32(data + pos);
      // A sequence's size counts its own 4 bytes, so at least 5 bytes are needed for the size and
      // an empty identifier's NUL.
      if (seq_size < 5 || static_cast<std::size_t>(seq_size) > end - pos)
        throw ProtocolError("bad sequence size");
      const std::size_t seq_end = pos + static_cast<std::size_t>(seq_size);
      std::size_t at = pos + 4;
      // The NUL must lie inside the sequence, so building the identifier string cannot read past
      // it.
      const void* nul = std::memchr(data + at, 0, seq_end - at);
      if (nul == nullptr) throw ProtocolError("unterminated identifier");
      std::string identifier(reinterpret_cast<const char*>(data + at));
      at += identifier.size() + 1;
      std::vector<std::string_view> docs;
      while (at < seq_end) {
        docs.push_back(document_at(data, at, seq_end));
        at += docs.back().size();
      }
      sequences.emplace_back(std::move(identifier), std::move(docs));
      pos = seq_end;
    } else {
      throw ProtocolError("unknown section kind");
    }
  }
  if (!body) throw ProtocolError("no body section");
  // Each sequence becomes an array field named by its identifier with keys "0", "1", and so on: an
  // insert sending two documents as a "documents" sequence yields documents: [d0, d1], which the
  // insert branch then reads.
  for (const auto& [identifier, docs] : sequences) {
    bson_t array;
    bson_append_array_begin(body.get(), identifier.c_str(), -1, &array);
    for (std::size_t i = 0; i < docs.size(); ++i) {
      bson_t child;
      bson_init_static(&child, reinterpret_cast<const std::uint8_t*>(docs[i].data()),
                       docs[i].size());
      bson_append_document(&array, std::to_string(i).c_str(), -1, &child);
    }
    bson_append_array_end(body.get(), &array);
  }
  return body;
}

// A command's name is its body's first key; an empty body gives "", which falls through to the
// no-such-command reply.
std::string first_key(const bson_t* command) {
  bson_iter_t it;
  if (bson_iter_init(&it, command) && bson_iter_next(&it)) return bson_iter_key(&it);
  return "";
}

// A missing or non-string field gives "", so a namespace built from it reads like "db." rather
// than failing.
std::string utf8_field(const bson_t* command, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, command, key) && BSON_ITER_HOLDS_UTF8(&it))
    return bson_iter_utf8(&it, nullptr);
  return "";
}

Doc error_reply(const std::string& message, std::int32_t code, const char* code_name) {
  Doc reply(bson_new());
  BSON_APPEND_DOUBLE(reply.get(), "ok", 0.0);
  BSON_APPEND_UTF8(reply.get(), "errmsg", message.c_str());
  BSON_APPEND_INT32(reply.get(), "code", code);
  BSON_APPEND_UTF8(reply.get(), "codeName", code_name);
  return reply;
}

Doc ok_reply() {
  Doc reply(bson_new());
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

Doc hello_reply(const bson_t* command, const std::string& name, int connection_id) {
  Doc reply(bson_new());
  // helloOk is echoed only when the client sent it; the writable-primary key is spelled after the
  // form of hello the client used.
  if (bson_has_field(command, "helloOk")) BSON_APPEND_BOOL(reply.get(), "helloOk", true);
  BSON_APPEND_BOOL(reply.get(), name == "hello" ? "isWritablePrimary" : "ismaster", true);
  BSON_APPEND_INT32(reply.get(), "maxBsonObjectSize", 16 * 1024 * 1024);
  BSON_APPEND_INT32(reply.get(), "maxMessageSizeBytes", kMaxMessageBytes);
  BSON_APPEND_INT32(reply.get(), "maxWriteBatchSize", 100000);
  BSON_APPEND_DATE_TIME(reply.get(), "localTime",
                        static_cast<std::int64_t>(::time(nullptr)) * 1000);
  BSON_APPEND_INT32(reply.get(), "logicalSessionTimeoutMinutes", 30);
  BSON_APPEND_INT32(reply.get(), "connectionId", connection_id);
  BSON_APPEND_INT32(reply.get(), "minWireVersion", 0);
  BSON_APPEND_INT32(reply.get(), "maxWireVersion", kMaxWireVersion);
  BSON_APPEND_BOOL(reply.get(), "readOnly", false);
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

bool is_hello(const std::string& name) {
  return name == "hello" || name == "isMaster" || name == "ismaster";
}

std::string header(std::int32_t length, std::int32_t request_id, std::int32_t response_to,
                   std::int32_t op) {
  std::string out;
  put_i32(out, length);
  put_i32(out, request_id);
  put_i32(out, response_to);
  put_i32(out, op);
  return out;
}

// The view borrows the document's storage and must not outlive `doc`.
std::string_view bytes_of(const bson_t* doc) {
  return {reinterpret_cast<const char*>(bson_get_data(doc)), doc->len};
}

}  // namespace

MongoResponder::MongoResponder() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("mongo responder: socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding port 0 lets the kernel choose; the socket is closed before throwing, as the destructor
  // never runs for a constructor that throws.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("mongo responder: cannot listen on loopback");
  }
  port_ = ntohs(a.sin_port);
  // The acceptor starts last, after port_ is set, so uri() is valid as soon as construction
  // returns.
  acceptor_ = std::thread([this] { accept_loop(); });
}

MongoResponder::~MongoResponder() {
  // stopping_ is set before the listening socket is shut down, so accept4 failing from the
  // shutdown is read as a stop, not retried.
  stopping_.store(true);
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are joined outside mu_, because each serving thread takes mu_ as it finishes.
    threads.swap(client_threads_);
  }
  for (auto& t : threads) t.join();
}

std::string MongoResponder::uri() const {
  // Retries are off and the time-outs short, so a driver fails quickly instead of hiding a broken
  // exchange.
  return "mongodb://127.0.0.1:" + std::to_string(port_) +
         "/?retryWrites=false&retryReads=false&serverSelectionTimeoutMS=5000&connectTimeoutMS=5000"
         "&socketTimeoutMS=10000";
}

std::vector<std::string> MongoResponder::commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

void MongoResponder::accept_loop() {
  while (!stopping_.load()) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Accept errors while running are retried.
    if (fd < 0) {
      if (stopping_.load()) return;
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Checked again under mu_, so no connection is registered once stopping has begun.
    if (stopping_.load()) {
      ::close(fd);
      return;
    }
    // Connection ids start at 1, one per accepted socket, and are reported in the hello reply.
    const int id = connections_.fetch_add(1) + 1;
    client_fds_.push_back(fd);
    client_threads_.emplace_back([this, fd, id] { serve(fd, id); });
  }
}

void MongoResponder::serve(int fd, int connection_id) {
  std::vector<std::uint8_t> message;
  try {
    for (;;) {
      std::uint8_t head[16];
      if (!read_all(fd, head, sizeof head)) break;
      const std::int32_t length = read_i32(head);
      const std::int32_t request_id = read_i32(head + 4);
      const std::int32_t op = read_i32(head + 12);
      // The length covers the 16-byte header itself, so anything below 16 or above the advertised
      // maximum closes the connection.
      if (length < 16 || length > kMaxMessageBytes) break;
      message.assign(head, head + 16);
      message.resize(static_cast<std::size_t>(length));
      if (!read_all(fd, message.data() + 16, message.size() - 16)) break;
      const std::uint8_t* data = message.data();
      const std::size_t size = message.size();

      if (op == kOpMsg) {
        // An OP_MSG needs the flags and at least one section-kind byte after the header.
        if (size < 21) break;
        const auto flags = static_cast<std::uint32_t>(read_i32(data + 16));
        if ((flags & kRequiredBits & ~(kChecksumPresent | kMoreToCome)) != 0) break;
        // A checksum needs 4 more bytes, so op_msg_command's end cannot fall below the section
        // start.
        if ((flags & kChecksumPresent) != 0 && size < 25) break;
        const Doc command = op_msg_command(data, size, flags);
        const std::string name = first_key(command.get());
        const std::string db = utf8_field(command.get(), "$db");
        {
          std::lock_guard<std::mutex> lock(mu_);
          // Recorded before dispatch, so unknown and failing commands appear in commands() too.
          commands_.push_back(name);
        }
        Doc reply;
        if (is_hello(name)) {
          reply = hello_reply(command.get(), name, connection_id);
        } else if (name == "ping" || name == "endSessions") {
          reply = ok_reply();
        } else if (name == "insert") {
          const std::string ns = db + "." + utf8_field(command.get(), "insert");
          std::int32_t n = 0;
          bson_iter_t it, child;
          if (bson_iter_init_find(&it, command.get(), "documents") && BSON_ITER_HOLDS_ARRAY(&it) &&
              bson_iter_recurse(&it, &child)) {
            std::lock_guard<std::mutex> lock(mu_);
            // The namespace is created on first insert; each document's raw bytes are copied, and
            // array entries that are not documents are skipped and not counted in n.
            auto& stored = namespaces_[ns];
            while (bson_iter_next(&child)) {
              if (!BSON_ITER_HOLDS_DOCUMENT(&child)) continue;
              std::uint32_t doc_len = 0;
              const std::uint8_t* doc = nullptr;
              bson_iter_document(&child, &doc_len, &doc);
              stored.emplace_back(reinterpret_cast<const char*>(doc), doc_len);
              ++n;
            }
          }
          reply.reset(bson_new());
          BSON_APPEND_INT32(reply.get(), "n", n);
          BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
        } else if (name == "find") {
          const std::string ns = db + "." + utf8_field(command.get(), "find");
          std::int64_t limit = 0;
          bson_iter_t it;
          // Any numeric type is accepted; a limit of 0 or below means no limit.
          if (bson_iter_init_find(&it, command.get(), "limit") && BSON_ITER_HOLDS_NUMBER(&it)) {
            limit = bson_iter_as_int64(&it);
          }
          reply.reset(bson_new());
          bson_t cursor, batch;
          BSON_APPEND_DOCUMENT_BEGIN(reply.get(), "cursor", &cursor);
          BSON_APPEND_ARRAY_BEGIN(&cursor, "firstBatch", &batch);
          {
            std::lock_guard<std::mutex> lock(mu_);
            const auto found = namespaces_.find(ns);
            if (found != namespaces_.end()) {
              std::int64_t i = 0;
              // No filter, sort or projection is applied: documents come back in insertion order,
              // and with limit 2 and five stored only keys "0" and "1" are sent.
              for (const auto& bytes : found->second) {
                if (limit > 0 && i >= limit) break;
                bson_t doc;
                bson_init_static(&doc, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                 bytes.size());
                const std::string key = std::to_string(i++);
                bson_append_document(&batch, key.c_str(), -1, &doc);
              }
            }
          }
          bson_append_array_end(&cursor, &batch);
          // A cursor id of 0 marks the cursor as exhausted, so the driver asks for no further
          // batch.
          BSON_APPEND_INT64(&cursor, "id", 0);
          BSON_APPEND_UTF8(&cursor, "ns", ns.c_str());
          bson_append_document_end(reply.get(), &cursor);
          BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
        } else if (name == "drop") {
          const std::string ns = db + "." + utf8_field(command.get(), "drop");
          bool existed = false;
          {
            std::lock_guard<std::mutex> lock(mu_);
            existed = namespaces_.erase(ns) > 0;
          }
          if (existed) {
            reply.reset(bson_new());
            BSON_APPEND_INT32(reply.get(), "nIndexesWas", 1);
            BSON_APPEND_UTF8(reply.get(), "ns", ns.c_str());
            BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
          } else {
            // Dropping an unknown namespace answers NamespaceNotFound, as a server does.
            reply = error_reply("ns not found", 26, "NamespaceNotFound");
          }
        } else {
          reply = error_reply("no such command: '" + name + "'", 59, "CommandNotFound");
        }
        // With moreToCome the client expects no answer, so the reply is built but never sent.
        if ((flags & kMoreToCome) != 0) continue;
        const std::string_view body = bytes_of(reply.get());
        // The length is header 16, flags 4, one section-kind byte and the body; responseTo carries
        // the request's id so the driver can match the answer.
        std::string out = header(static_cast<std::int32_t>(16 + 4 + 1 + body.size()),
                                 next_request_id_.fetch_add(1), request_id, kOpMsg);
        put_i32(out, 0);
        out += '\0';
        out.append(body);
        if (!write_all(fd, out)) break;
      } else if (op == kOpQuery) {
        // flags, fullCollectionName, numberToSkip, numberToReturn, query
        if (size < 21) break;
        // The collection name is a C string starting after the 4-byte flags; it must be
        // NUL-terminated inside the message.
        const void* nul = std::memchr(data + 20, 0, size - 20);
        if (nul == nullptr) break;
        const std::string collection(reinterpret_cast<const char*>(data + 20));
        // The query document follows the name's NUL and the two 4-byte skip/return counts: for
        // "admin.$cmd", 20 + 10 + 1 + 8 = 39.
        const std::size_t query_at = 20 + collection.size() + 1 + 8;
        const Doc query = doc_from(document_at(data, query_at, size));
        const std::string name = first_key(query.get());
        Doc reply;
        // The size check requires a database name before ".$cmd"; only hello spellings are
        // answered over OP_QUERY.
        if (collection.size() > 5 && collection.ends_with(".$cmd") && is_hello(name)) {
          reply = hello_reply(query.get(), name, connection_id);
        } else {
          reply = error_reply("Unsupported OP_QUERY command: " + name, 352,
                              "UnsupportedOpQueryCommand");
        }
        const std::string_view body = bytes_of(reply.get());
        // An OP_REPLY prefix is 20 bytes: 4 for flags, 8 for the cursor id, 4 for the start
        // position and 4 for the count, before the single document.
        std::string out = header(static_cast<std::int32_t>(16 + 20 + body.size()),
                                 next_request_id_.fetch_add(1), request_id, kOpReply);
        put_i32(out, 0);  // responseFlags
        put_i64(out, 0);  // cursorID
        put_i32(out, 0);  // startingFrom
        put_i32(out, 1);  // numberReturned
        out.append(body);
        if (!write_all(fd, out)) break;
      } else {
        break;  // an opcode this responder does not speak: a server closes the connection too
      }
    }
  } catch (const std::exception&) {
    // A malformed message ends the connection, as it does on a server.
  }
  // The entry is set to -1 under mu_ before the fd is closed, so the destructor's shutdown never
  // reaches a closed fd number the system may already have reused.
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& f : client_fds_) {
    if (f == fd) f = -1;
  }
  ::close(fd);
}

}  // namespace corvane_test
