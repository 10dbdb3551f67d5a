// Signing keys made with the openssl CLI, and signatures made with it, for the release tests.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kernel/base64.hpp"
#include "kernel/process_runner.hpp"
#include "support/test_env.hpp"

namespace qv::test {

inline void run_openssl(const std::string& dir, const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.argv = {"openssl"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = dir;
  spec.timeout = std::chrono::seconds(30);
  auto r = ProcessRunner::run(spec);
  ASSERT_TRUE(r.ok()) << r.err;
}

// A key pair of `algorithm` ("ed25519", "ec", "rsa") as <name>.key / <name>.pub in `dir`.
inline void make_signing_key(const std::string& dir, const std::string& name, const std::string& algorithm) {
  std::vector<std::string> gen = {"genpkey", "-out", name + ".key"};
  if (algorithm == "ed25519") {
    gen.insert(gen.begin() + 1, {"-algorithm", "ed25519"});
  } else if (algorithm == "ec") {
    gen.insert(gen.begin() + 1, {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
  } else {
    gen.insert(gen.begin() + 1, {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
  }
  run_openssl(dir, gen);
  run_openssl(dir, {"pkey", "-in", name + ".key", "-pubout", "-out", name + ".pub"});
}

// The base64 signature of `message` by <name>.key (Ed25519 over the message, others over SHA-256).
inline std::string openssl_sign(const std::string& dir, const std::string& name, const std::string& algorithm,
                                const std::string& message) {
  write_file(dir + "/msg", message);
  if (algorithm == "ed25519")
    run_openssl(dir, {"pkeyutl", "-sign", "-inkey", name + ".key", "-rawin", "-in", "msg", "-out", "sig"});
  else
    run_openssl(dir, {"dgst", "-sha256", "-sign", name + ".key", "-out", "sig", "msg"});
  return base64_encode(read_file(dir + "/sig"));
}

}  // namespace qv::test
