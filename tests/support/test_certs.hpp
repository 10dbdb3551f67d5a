#pragma once
// Throwaway certificates made with the openssl CLI: a CA, a server certificate for 127.0.0.1 and
// localhost, and a client certificate for client authentication. Header-only: it needs the
// process runner of the http library, which qv_test_support does not link.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kernel/process_runner.hpp"
#include "support/test_env.hpp"

namespace qv::test {

struct TestCertificates {
  std::string ca, server_cert, server_key, client_cert, client_key;
};

// Writes ca.pem, server.pem/.key and client.pem/.key (with their work files) into `dir`. A failed
// openssl run is a fatal test failure: check HasFatalFailure() afterwards.
inline TestCertificates make_test_certificates(const std::string& dir) {
  auto openssl = [&](const std::vector<std::string>& args) {
    ProcessSpec spec;
    spec.argv = {"openssl"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = dir;
    spec.timeout = std::chrono::seconds(20);
    auto r = ProcessRunner::run(spec);
    ASSERT_TRUE(r.ok()) << r.err;
  };
  const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto req = [&](std::vector<std::string> a) {
    a.insert(a.begin() + 1, key.begin(), key.end());
    openssl(a);
  };
  req({"req", "-x509", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Test CA"});
  write_file(dir + "/server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  write_file(dir + "/client.ext", "extendedKeyUsage=clientAuth\n");
  for (std::string who : {"server", "client"}) {
    req({"req", "-keyout", who + ".key", "-out", who + ".csr", "-subj", "/CN=" + who});
    openssl({"x509", "-req", "-in", who + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
             who + ".pem", "-days", "2", "-extfile", who + ".ext"});
  }
  return {dir + "/ca.pem", dir + "/server.pem", dir + "/server.key", dir + "/client.pem", dir + "/client.key"};
}

}  // namespace qv::test
