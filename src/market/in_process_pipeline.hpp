// The in-process update pipeline: download a tar.gz release over HTTP(S), check its SHA-256 sum
// (and its signature when a key is configured), unpack it safely, stage it under the install
// root and, when allowed, switch `current` to it. Blocking: run it on the worker pool.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kernel/json.hpp"

namespace qv {
class Clock;
}

namespace qv::market {

// Called before each step with its percent and message (the job record's progress).
using PipelineProgress = std::function<void(int percent, const std::string& message)>;

// Knobs that installations leave alone and tests lower or point elsewhere.
struct InProcessPipelineOptions {
  std::uint64_t max_members = 100000;                     // archive members at most
  std::uint64_t max_bytes = 2ULL * 1024 * 1024 * 1024;    // downloaded, and unpacked, at most
  std::string ca_file;                                    // extra trusted CA (PEM) for the download; empty: system store
  std::shared_ptr<Clock> clock;                           // marker time; null: the system clock
};

// Runs the pipeline for one job.
// `job`: {"operation", "artifact_id", "artifact_type", "target_version", "payload"} (payload may be
//   null or missing; the download URL, checksum, signature and cert id are read from it or its
//   "metadata" map).
// `updates_config`: the resolved `updates` section (in_process_* keys, trusted_signing_keys /
//   signing_public_keys).
// Returns {"success", "final_message", "steps": [{"message", "progress_percent"}...], "details"}.
// A missing download URL or checksum is a failed result; every other failure throws
// std::runtime_error with the text the job shows (the caller turns it into a failed job).
Json run_in_process_pipeline(const Json& job, const Json& updates_config, const PipelineProgress& progress,
                             const InProcessPipelineOptions& options = {});

}  // namespace qv::market
