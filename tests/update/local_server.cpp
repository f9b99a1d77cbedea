/*
 * Runs the Python update server for the updater tests inside a private temporary folder. It can
 * make a throw-away CA and a server certificate signed by it for 127.0.0.1. It then starts the
 * script with its root, log and ports files and waits until the script writes the ports it listens
 * on. Served files, the request log and the CA all live in that folder and are removed with it. It
 * also gives tests SHA-256 hex digests and repeatable filler bytes.
 */
#include "update/local_server.h"

#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ql::update::testing {
namespace {

namespace fs = std::filesystem;

// Runs the command through the shell; any nonzero status, such as from a missing openssl, throws
// with the command text.
void run_or_throw(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// QL_SOURCE_DIR overrides the source folder compiled into the build, so the server script can be
// found elsewhere.
fs::path source_dir() {
  if (const char* dir = std::getenv("QL_SOURCE_DIR")) return dir;
  return QL_DEFAULT_SOURCE_DIR;
}

}  // namespace

// root_ is computed from dir_, which the class declares first and therefore builds first.
LocalServer::LocalServer(bool with_https) : root_(dir_.path() / "root") {
  fs::create_directories(root_);
  const fs::path tls = dir_.path() / "tls";
  fs::create_directories(tls);
  if (with_https) {
    const std::string d = tls.string();
    std::ofstream(tls / "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    run_or_throw(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout " +
        d + "/ca.key -out " + d +
        "/ca.pem -days 2 -subj /CN=ql-test-ca "
        ">/dev/null 2>&1");
    run_or_throw(
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout " +
        d + "/server.key -out " + d +
        "/server.csr -subj /CN=127.0.0.1 "
        ">/dev/null 2>&1");
    run_or_throw("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                 "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d +
                 "/ext.cnf >/dev/null 2>&1");
  }
  const std::string script = (source_dir() / "tests/update/update_server.py").string();
  const std::string log = (dir_.path() / "requests.log").string();
  const std::string ports = (dir_.path() / "ports").string();
  std::ofstream(log).flush();
  std::vector<std::string> args = {"python3", script, "--root",       root_.string(),
                                   "--log",   log,    "--ports-file", ports};
  if (with_https) {
    args.insert(args.end(),
                {"--cert", (tls / "server.pem").string(), "--key", (tls / "server.key").string()});
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start the test server");
  }
  // The ports file appearing is the sign that the server is ready. After 30 seconds without it,
  // the server is stopped and the constructor throws.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(ports)) {
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("the test server did not come up");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(ports);
  in >> http_port_ >> https_port_;
}

LocalServer::~LocalServer() { stop(); }

void LocalServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Setting -1 makes a second stop, such as the destructor's after an explicit one, return at
  // once.
  pid_ = -1;
}

std::string LocalServer::http_base() const {
  return "http://127.0.0.1:" + std::to_string(http_port_);
}

std::string LocalServer::https_base() const {
  return "https://127.0.0.1:" + std::to_string(https_port_);
}

std::string LocalServer::ca_file() const { return (dir_.path() / "tls" / "ca.pem").string(); }

std::vector<std::string> LocalServer::requests() const {
  std::ifstream in(dir_.path() / "requests.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void LocalServer::put(const std::string& relative, const std::string& bytes) const {
  const fs::path target = root_ / relative;
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::ostringstream out;
  static constexpr char kHex[] = "0123456789abcdef";
  // Each digest byte gives two digits, high half first, so 0xAB gives "ab" and the 32 bytes of
  // SHA-256 make 64 characters.
  for (unsigned int i = 0; i < length; ++i) out << kHex[digest[i] >> 4] << kHex[digest[i] & 15];
  return out.str();
}

std::string pseudo_random_bytes(std::size_t count, std::uint64_t seed) {
  std::string bytes(count, '\0');
  // Adding 1 keeps seed 0 from starting at an all-zero state, which the xorshift steps would never
  // leave. Each output byte is bits 24 to 31 of the state after one step.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < count; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace ql::update::testing
