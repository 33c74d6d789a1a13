// tftpload: many TFTP reads at once from one process, timed from inside.
//
// Each session is one read request from a UDP socket of its own, carried out
// the way a device's client does it: lock-step (RFC 1350), or with the block
// size and window it asks for (RFC 2347, 2348, 7440), its own retransmission
// when the server falls silent, and an ACK of the last block in sequence when
// a window arrives with a gap.  Sessions are spread over threads, one per
// CPU, each an epoll loop over non-blocking sockets, so that thousands run at
// once and no client start-up is ever timed: in lock-step a session's pace is
// its round trip, and a loop that served too many sessions would set it.  The
// figures go to standard output as one JSON object; see --help.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t kRrq = 1;
constexpr uint16_t kData = 3;
constexpr uint16_t kAck = 4;
constexpr uint16_t kError = 5;
constexpr uint16_t kOack = 6;

// Room for the largest block a server may send (65464 bytes) and its header.
constexpr size_t kPacketRoom = 65536;
// How often a loop looks for sessions whose wait ran out.
constexpr double kTimerStep = 0.005;

const char kUsage[] =
    "usage: tftpload [options] HOST PORT FILE\n"
    "\n"
    "Fetch FILE from the TFTP server at HOST PORT in many sessions at once and\n"
    "print what it took as one JSON object.\n"
    "\n"
    "  -n, --sessions N    sessions running at once (1)\n"
    "  --fetches M         fetches in all; a session that ends makes room for the\n"
    "                      next (default: N)\n"
    "  --blksize B         ask for blocks of B bytes (default: plain 512-byte blocks,\n"
    "                      no options)\n"
    "  --windowsize W      ask for W blocks per acknowledgement\n"
    "  --timeout S         seconds a session waits before it sends its last packet\n"
    "                      again (1)\n"
    "  --retries R         sends again before a session gives up (5)\n"
    "  --threads T         event loops the sessions are spread over (default: one\n"
    "                      per CPU, at most N)\n"
    "  --verify PATH       compare every block with this file, and its size\n"
    "  --size BYTES        the size every fetch must have (default: --verify's)\n"
    "  --within S          also count the first replies that came within S seconds\n"
    "                      of the request (1)\n"
    "  --bind ADDR         send from this local address (another loopback address\n"
    "                      keeps away what other programs send to 127.0.0.1)\n"
    "\n"
    "Exit status: 0 when every fetch was complete and intact, 1 when one was not,\n"
    "2 for a bad command line.\n";

struct Settings {
  std::string host, port, file;
  int sessions = 1;
  long fetches = 0;
  int blksize = 0;
  int windowsize = 0;
  double timeout = 1.0;
  int retries = 5;
  int threads = 0;
  long long size = -1;
  std::string verify;
  double within = 1.0;
  std::string bind;
};

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

[[noreturn]] void usage_error(const std::string& message) {
  fprintf(stderr, "tftpload: %s (--help for usage)\n", message.c_str());
  exit(2);
}

// --- what was fetched, for comparison -------------------------------------------

// The file every block is compared with, mapped once for all threads.
struct Reference {
  const unsigned char* bytes = nullptr;
  uint64_t size = 0;

  bool matches(uint64_t offset, const unsigned char* data, size_t length) const {
    if (offset + length > size) return false;
    return length == 0 || memcmp(bytes + offset, data, length) == 0;
  }
};

Reference map_reference(const std::string& path) {
  Reference ref;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) usage_error("cannot read " + path + ": " + strerror(errno));
  ref.size = static_cast<uint64_t>(st.st_size);
  if (ref.size > 0) {
    void* map = mmap(nullptr, ref.size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) usage_error("cannot map " + path + ": " + strerror(errno));
    ref.bytes = static_cast<const unsigned char*>(map);
  }
  close(fd);
  return ref;
}

// --- one session ------------------------------------------------------------------

enum class State { kRequested, kReceiving, kDone, kFailed };

// What is left of a session once it has ended.
struct Outcome {
  bool ok = false;
  uint64_t bytes = 0;
  double first_reply = -1;  // seconds from the request to the server's first packet
  double duration = 0;
  int resent = 0;           // packets sent again because the server fell silent
  int blksize = 0, window = 0;
  std::string error;
};

struct Session {
  int fd = -1;
  State state = State::kRequested;
  sockaddr_storage peer{};  // the transfer's address, once its first packet came
  socklen_t peer_len = 0;
  int blksize = 512;
  int window = 1;
  uint16_t expected = 1;    // the next block in sequence
  uint64_t offset = 0;      // bytes taken in sequence
  int since_ack = 0;        // blocks taken since the last ACK went out
  bool gap_told = false;    // a gap was answered; more blocks out of sequence are not
  int tries_left = 0;
  double deadline = 0;
  double requested_at = 0;
  double first_reply_at = -1;
  Outcome outcome;
};

struct Shared {
  Settings settings;
  sockaddr_storage server{};
  socklen_t server_len = 0;
  sockaddr_storage local{};   // where sessions send from, when --bind names it
  socklen_t local_len = 0;
  std::string request;      // the RRQ every session sends
  Reference reference;
  long long expected_size = -1;
  std::atomic<long> started{0};  // fetches begun, across all threads
};

bool same_host(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  }
  return memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
}

bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (!same_host(a, b)) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_port ==
           reinterpret_cast<const sockaddr_in&>(b).sin_port;
  }
  return reinterpret_cast<const sockaddr_in6&>(a).sin6_port ==
         reinterpret_cast<const sockaddr_in6&>(b).sin6_port;
}

std::string build_request(const Settings& s) {
  std::string pkt("\0\1", 2);
  pkt += s.file;
  pkt.push_back('\0');
  pkt += "octet";
  pkt.push_back('\0');
  auto option = [&pkt](const char* name, int value) {
    pkt += name;
    pkt.push_back('\0');
    pkt += std::to_string(value);
    pkt.push_back('\0');
  };
  if (s.blksize) option("blksize", s.blksize);
  if (s.windowsize) option("windowsize", s.windowsize);
  return pkt;
}

// Given an OACK's bytes after the opcode, the value of option `name`, or -1.
long oack_value(const unsigned char* p, size_t length, const char* name) {
  const char* text = reinterpret_cast<const char*>(p);
  size_t i = 0;
  while (i < length) {
    const char* key = text + i;
    const size_t key_len = strnlen(key, length - i);
    if (i + key_len >= length) break;
    i += key_len + 1;
    const char* value = text + i;
    const size_t value_len = strnlen(value, length - i);
    if (i + value_len >= length) break;
    i += value_len + 1;
    if (strcasecmp(key, name) == 0) {
      char* end = nullptr;
      const long number = strtol(value, &end, 10);
      return (end != value && *end == '\0' && number >= 0) ? number : -1;
    }
  }
  return -1;
}

// The event loop of one thread and the sessions it runs.
class Loop {
 public:
  Loop(Shared& shared, int slots) : shared_(shared), slots_(slots) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) usage_error(std::string("epoll: ") + strerror(errno));
  }
  ~Loop() { close(epoll_); }

  // Starts this loop's first sessions; the caller lines up every loop's
  // start so that the requests of all go out together.
  void start() {
    for (int i = 0; i < slots_; ++i) {
      auto session = std::make_unique<Session>();
      if (!begin(*session)) break;
      live_.push_back(std::move(session));
    }
  }

  // Runs until every session of this loop has ended and no fetch is left.
  void run() {
    std::vector<epoll_event> events(256);
    double next_check = now() + kTimerStep;
    while (!live_.empty()) {
      const int wait_ms = std::max(1, static_cast<int>((next_check - now()) * 1000 + 0.5));
      const int ready = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                   wait_ms);
      if (ready < 0 && errno != EINTR) usage_error(std::string("epoll_wait: ") + strerror(errno));
      for (int i = 0; i < ready; ++i) receive(*static_cast<Session*>(events[i].data.ptr));
      const double t = now();
      if (t >= next_check) {
        for (auto& session : live_) {
          if (session->state != State::kDone && session->state != State::kFailed &&
              t >= session->deadline)
            expire(*session, t);
        }
        next_check = t + kTimerStep;
      }
      retire();
    }
  }

  std::vector<Outcome>& outcomes() { return outcomes_; }
  double last_end() const { return last_end_; }

 private:
  // Claims the next fetch and sends its request; false when none is left.
  bool begin(Session& s) {
    if (shared_.started.fetch_add(1) >= shared_.settings.fetches) return false;
    s = Session();
    s.requested_at = now();
    s.fd = socket(shared_.server.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) {
      fail(s, std::string("socket: ") + strerror(errno), s.requested_at);
      return true;
    }
    if (shared_.local_len != 0 &&
        ::bind(s.fd, reinterpret_cast<const sockaddr*>(&shared_.local), shared_.local_len) != 0) {
      fail(s, std::string("bind: ") + strerror(errno), s.requested_at);
      return true;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &s;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &ev);
    s.tries_left = shared_.settings.retries;
    s.deadline = s.requested_at + shared_.settings.timeout;
    send_request(s);
    return true;
  }

  void send_request(Session& s) {
    sendto(s.fd, shared_.request.data(), shared_.request.size(), 0,
           reinterpret_cast<const sockaddr*>(&shared_.server), shared_.server_len);
  }

  void send_ack(Session& s, uint16_t block) {
    const unsigned char pkt[4] = {0, kAck, static_cast<unsigned char>(block >> 8),
                                  static_cast<unsigned char>(block & 0xFF)};
    send(s.fd, pkt, sizeof pkt, 0);  // the socket is connected to the transfer
    s.since_ack = 0;
  }

  void refuse_stranger(Session& s, const sockaddr_storage& from, socklen_t len) {
    static const char pkt[] = "\0\5\0\5Unknown transfer ID";
    sendto(s.fd, pkt, sizeof pkt, 0, reinterpret_cast<const sockaddr*>(&from), len);
  }

  // Takes what arrived for a session: in lock-step one packet (epoll reports
  // the socket again while more wait), with a window up to a window's worth.
  void receive(Session& s) {
    for (int budget = 0; budget < s.window; ++budget) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(s.fd, buffer_, sizeof buffer_, 0,
                                 reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;  // EAGAIN: all read (errors are left to the timer)
      if (s.state == State::kDone || s.state == State::kFailed) continue;
      if (s.peer_len == 0) {
        if (!same_host(from, shared_.server)) continue;
        s.peer = from;
        s.peer_len = len;
        s.first_reply_at = now();
        // From now on the kernel keeps other senders away, and sends are
        // cheaper; what they sent before is still refused below.
        connect(s.fd, reinterpret_cast<const sockaddr*>(&from), len);
      } else if (!same_address(from, s.peer)) {
        // A second transfer for a request sent again: it is not ours.
        refuse_stranger(s, from, len);
        continue;
      }
      packet(s, buffer_, static_cast<size_t>(n));
    }
  }

  void packet(Session& s, const unsigned char* p, size_t n) {
    if (n < 4) return;
    const uint16_t opcode = static_cast<uint16_t>(p[0] << 8 | p[1]);
    const uint16_t number = static_cast<uint16_t>(p[2] << 8 | p[3]);
    switch (opcode) {
      case kOack:
        if (s.offset == 0 && s.expected == 1) oack(s, p + 2, n - 2);
        return;
      case kData:
        data(s, number, p + 4, n - 4);
        return;
      case kError: {
        const std::string text(reinterpret_cast<const char*>(p + 4), strnlen(
            reinterpret_cast<const char*>(p + 4), n - 4));
        fail(s, "ERROR " + std::to_string(number) + " " + text, now());
        return;
      }
      default:
        return;
    }
  }

  void oack(Session& s, const unsigned char* p, size_t n) {
    const Settings& want = shared_.settings;
    const long blksize = oack_value(p, n, "blksize");
    const long window = oack_value(p, n, "windowsize");
    if ((blksize >= 0 && (blksize < 8 || blksize > std::max(want.blksize, 512))) ||
        (window >= 0 && (window < 1 || window > std::max(want.windowsize, 1)))) {
      fail(s, "OACK with values beyond those asked for", now());
      return;
    }
    s.blksize = blksize >= 0 ? static_cast<int>(blksize) : 512;
    s.window = window >= 0 ? static_cast<int>(window) : 1;
    s.state = State::kReceiving;
    progress(s);
    send_ack(s, 0);
  }

  void data(Session& s, uint16_t block, const unsigned char* payload, size_t length) {
    if (block == s.expected) {
      if (length > static_cast<size_t>(s.blksize)) {
        fail(s, "DATA longer than the block size", now());
        return;
      }
      if (shared_.reference.bytes != nullptr &&
          !shared_.reference.matches(s.offset, payload, length)) {
        fail(s, "DATA differs from the file at offset " + std::to_string(s.offset), now());
        return;
      }
      s.state = State::kReceiving;
      s.offset += length;
      s.expected = static_cast<uint16_t>(s.expected + 1);
      s.gap_told = false;
      progress(s);
      const bool last = length < static_cast<size_t>(s.blksize);
      if (++s.since_ack >= s.window || last) send_ack(s, block);
      if (last) finish(s);
      return;
    }
    const uint16_t previous = static_cast<uint16_t>(s.expected - 1);
    if (block == previous) {
      // The server sent it again: the ACK that moves it on was lost.
      if (s.state == State::kReceiving) send_ack(s, previous);
      return;
    }
    const uint16_t ahead = static_cast<uint16_t>(block - s.expected);
    if (ahead < s.window && s.state == State::kReceiving && !s.gap_told) {
      // Blocks of the window were lost: the server goes on after the last
      // one that came in sequence.
      send_ack(s, previous);
      s.gap_told = true;
    }
  }

  void expire(Session& s, double t) {
    if (s.tries_left <= 0) {
      fail(s, "timed out", t);
      return;
    }
    --s.tries_left;
    ++s.outcome.resent;
    s.deadline = t + shared_.settings.timeout;
    if (s.state == State::kRequested) {
      send_request(s);
    } else {
      send_ack(s, static_cast<uint16_t>(s.expected - 1));
      s.gap_told = false;
    }
  }

  void progress(Session& s) {
    s.tries_left = shared_.settings.retries;
    s.deadline = now() + shared_.settings.timeout;
  }

  void finish(Session& s) {
    const double t = now();
    s.state = State::kDone;
    s.outcome.ok = true;
    if (shared_.expected_size >= 0 && s.offset != static_cast<uint64_t>(shared_.expected_size)) {
      s.outcome.ok = false;
      s.outcome.error = "fetched " + std::to_string(s.offset) + " bytes of " +
                        std::to_string(shared_.expected_size);
    }
    end(s, t);
  }

  void fail(Session& s, const std::string& why, double t) {
    s.state = State::kFailed;
    s.outcome.ok = false;
    s.outcome.error = why;
    end(s, t);
  }

  void end(Session& s, double t) {
    s.outcome.bytes = s.offset;
    s.outcome.duration = t - s.requested_at;
    s.outcome.first_reply = s.first_reply_at < 0 ? -1 : s.first_reply_at - s.requested_at;
    s.outcome.blksize = s.blksize;
    s.outcome.window = s.window;
    last_end_ = std::max(last_end_, t);
  }

  // Closes the sessions that ended and starts the next fetches in their place.
  void retire() {
    for (size_t i = 0; i < live_.size();) {
      Session& s = *live_[i];
      if (s.state != State::kDone && s.state != State::kFailed) {
        ++i;
        continue;
      }
      outcomes_.push_back(std::move(s.outcome));
      if (s.fd >= 0) close(s.fd);  // also leaves the epoll set
      s.fd = -1;
      if (begin(s)) {
        ++i;
        continue;
      }
      live_[i] = std::move(live_.back());
      live_.pop_back();
    }
  }

  Shared& shared_;
  int slots_;
  int epoll_ = -1;
  std::vector<std::unique_ptr<Session>> live_;
  std::vector<Outcome> outcomes_;
  double last_end_ = 0;
  unsigned char buffer_[kPacketRoom];
};

// --- the command line ---------------------------------------------------------------

long long parse_number(const char* text, const char* what, long long low, long long high) {
  char* end = nullptr;
  errno = 0;
  const long long value = strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high)
    usage_error(std::string(what) + " must be a number from " + std::to_string(low) + " to " +
                std::to_string(high) + ": '" + text + "'");
  return value;
}

double parse_seconds(const char* text, const char* what) {
  char* end = nullptr;
  const double value = strtod(text, &end);
  if (end == text || *end != '\0' || !(value > 0) || value > 3600)
    usage_error(std::string(what) + " must be a number of seconds above 0: '" + text + "'");
  return value;
}

// The CPUs this process may run on.
int cpu_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

Settings parse_settings(int argc, char** argv) {
  Settings s;
  std::vector<const char*> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      fputs(kUsage, stdout);
      exit(0);
    }
    if (arg.size() < 2 || arg[0] != '-') {
      positional.push_back(argv[i]);
      continue;
    }
    if (i + 1 >= argc) usage_error(arg + " needs a value");
    const char* value = argv[++i];
    if (arg == "-n" || arg == "--sessions") {
      s.sessions = static_cast<int>(parse_number(value, "--sessions", 1, 100000));
    } else if (arg == "--fetches") {
      s.fetches = static_cast<long>(parse_number(value, "--fetches", 1, 100000000));
    } else if (arg == "--blksize") {
      s.blksize = static_cast<int>(parse_number(value, "--blksize", 8, 65464));
    } else if (arg == "--windowsize") {
      s.windowsize = static_cast<int>(parse_number(value, "--windowsize", 1, 65535));
    } else if (arg == "--timeout") {
      s.timeout = parse_seconds(value, "--timeout");
    } else if (arg == "--retries") {
      s.retries = static_cast<int>(parse_number(value, "--retries", 0, 1000));
    } else if (arg == "--threads") {
      s.threads = static_cast<int>(parse_number(value, "--threads", 1, 256));
    } else if (arg == "--size") {
      s.size = parse_number(value, "--size", 0, 1LL << 50);
    } else if (arg == "--verify") {
      s.verify = value;
    } else if (arg == "--within") {
      s.within = parse_seconds(value, "--within");
    } else if (arg == "--bind") {
      s.bind = value;
    } else {
      usage_error("unknown option " + arg);
    }
  }
  if (positional.size() != 3) usage_error("expected HOST PORT FILE");
  s.host = positional[0];
  s.port = positional[1];
  s.file = positional[2];
  if (s.fetches == 0) s.fetches = s.sessions;
  if (s.threads == 0) s.threads = std::min(s.sessions, cpu_count());
  s.threads = std::min(s.threads, s.sessions);
  return s;
}

// Given a numeric address and port, the socket address; a usage error otherwise.
socklen_t resolve(const std::string& host, const char* port, int family, sockaddr_storage* out) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), port, &hints, &found);
  if (rc != 0)
    usage_error("not an address" + std::string(family == AF_UNSPEC ? " and port" : " of the "
                "server's family") + ": " + host + " " + port + " (" + gai_strerror(rc) + ")");
  memcpy(out, found->ai_addr, found->ai_addrlen);
  const socklen_t length = found->ai_addrlen;
  freeaddrinfo(found);
  return length;
}

// Every session holds a socket: make room for them all.
void raise_descriptor_limit(int sessions) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t want = static_cast<rlim_t>(sessions) + 64;
  if (limit.rlim_cur >= want) return;
  limit.rlim_cur = std::min(limit.rlim_max, want);
  setrlimit(RLIMIT_NOFILE, &limit);
}

// --- the report -------------------------------------------------------------------------

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(q * (values.size() - 1)
                                                                       + 0.5));
  return values[index];
}

double cpu_seconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec * 1e-6;
}

void report(const Settings& s, const std::vector<Outcome>& all, double seconds, double cpu) {
  long ok = 0, resent = 0, within = 0, answered = 0;
  uint64_t bytes = 0;
  std::vector<double> replies, durations;
  std::string first_error;
  long errors = 0;
  int blksize = 0, window = 0;
  for (const Outcome& o : all) {
    ok += o.ok;
    bytes += o.bytes;
    resent += o.resent;
    if (o.first_reply >= 0) {
      ++answered;
      replies.push_back(o.first_reply);
      within += o.first_reply <= s.within;
    }
    if (o.ok) {
      durations.push_back(o.duration);
      blksize = o.blksize;
      window = o.window;
    } else if (errors++ == 0) {
      first_error = o.error;
    }
  }
  const double mib = bytes / 1048576.0;
  printf("{\"sessions\": %d, \"fetches\": %zu, \"ok\": %ld, \"failed\": %ld, "
         "\"bytes\": %llu, \"seconds\": %.6f, \"mib_per_s\": %.3f, \"fetches_per_s\": %.2f, "
         "\"resent\": %ld, \"blksize\": %d, \"windowsize\": %d, "
         "\"answered\": %ld, \"within\": %.3f, \"answered_within\": %ld, "
         "\"first_reply_median\": %.6f, \"first_reply_max\": %.6f, "
         "\"duration_median\": %.6f, \"duration_max\": %.6f, "
         "\"client_cpu\": %.3f, \"error\": %s}\n",
         s.sessions, all.size(), ok, errors, static_cast<unsigned long long>(bytes), seconds,
         seconds > 0 ? mib / seconds : 0.0, seconds > 0 ? ok / seconds : 0.0, resent, blksize,
         window, answered, s.within, within, quantile(replies, 0.5), quantile(replies, 1.0),
         quantile(durations, 0.5), quantile(durations, 1.0), cpu, json_text(first_error).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Shared shared;
  shared.settings = parse_settings(argc, argv);
  const Settings& s = shared.settings;
  shared.server_len = resolve(s.host, s.port.c_str(), AF_UNSPEC, &shared.server);
  if (!s.bind.empty())
    shared.local_len = resolve(s.bind, "0", shared.server.ss_family, &shared.local);
  shared.request = build_request(s);
  if (!s.verify.empty()) shared.reference = map_reference(s.verify);
  shared.expected_size = s.size >= 0 ? s.size
                         : s.verify.empty() ? -1
                                            : static_cast<long long>(shared.reference.size);
  raise_descriptor_limit(s.sessions);

  // Sessions are dealt to the loops as evenly as they go.
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < s.threads; ++i) {
    const int slots = s.sessions / s.threads + (i < s.sessions % s.threads ? 1 : 0);
    loops.push_back(std::make_unique<Loop>(shared, slots));
  }
  // Every loop sends its first requests at the same moment.
  std::mutex mutex;
  std::condition_variable go;
  bool released = false;
  std::vector<std::thread> threads;
  for (auto& loop : loops) {
    threads.emplace_back([&, raw = loop.get()] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        go.wait(lock, [&] { return released; });
      }
      raw->start();
      raw->run();
    });
  }
  const double cpu_before = cpu_seconds();
  const double start = now();
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  go.notify_all();
  for (auto& thread : threads) thread.join();

  std::vector<Outcome> all;
  double last = start;
  for (auto& loop : loops) {
    last = std::max(last, loop->last_end());
    for (Outcome& o : loop->outcomes()) all.push_back(std::move(o));
  }
  report(s, all, last - start, cpu_seconds() - cpu_before);
  const bool intact = std::all_of(all.begin(), all.end(), [](const Outcome& o) { return o.ok; });
  return intact && static_cast<long>(all.size()) == s.fetches ? 0 : 1;
}
