// The artifact registry, as the update check and the market read it: the catalogue of the core,
// modules and plugins and the releases of each, over HTTP(S) from `updates.registry_url`. Never
// throws: a registry that fails gives an empty list and a warning.
#pragma once
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/client_types.hpp"
#include "kernel/json.hpp"

namespace qv::market {

class UpdatesRegistryClient {
 public:
  // Replies larger than this are refused as errors.
  static constexpr std::uint64_t kMaxReplyBytes = 16ull * 1024 * 1024;

  explicit UpdatesRegistryClient(std::string registry_url, double timeout_seconds = 8.0, http::TlsOptions tls = {});

  const std::string& base_url() const { return base_url_; }
  double timeout_seconds() const { return timeout_seconds_; }

  // Catalogue-item maps (the eight fields of the contract); [] on any failure.
  boost::asio::awaitable<Json> fetch_catalog(std::string current_core_version, std::string channel = "stable") const;
  // Release maps (the six fields of the contract); [] on any failure.
  boost::asio::awaitable<Json> fetch_releases(std::string artifact_id, std::string channel = "stable") const;

 private:
  // The JSON reply of one GET, or null (logged) when there is none to read.
  boost::asio::awaitable<Json> get_json(std::string path, http::HeaderList query) const;

  std::string base_url_;
  double timeout_seconds_;
  http::TlsOptions tls_;
};

}  // namespace qv::market
