/*
 * Turns update commands and job records into JSON and draws job ids. Both JSON forms always carry
 * an object as payload, so a command built without one reads the same as a command with an empty
 * one.
 */
#include "market/update_job_record.hpp"

#include <algorithm>

#include "kernel/clock.hpp"

namespace qv::market {
namespace {

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json UpdateJobCommand::to_json() const {
  return {{"operation", operation},
          {"artifact_id", artifact_id},
          {"artifact_type", artifact_type},
          {"target_version", target_version},
          {"requested_by", requested_by ? Json(*requested_by) : Json(nullptr)},
          {"payload", payload.is_object() ? payload : Json::object()}};
}

UpdateJobCommand UpdateJobRecord::command() const {
  // Positional initialisation: the values must stay in the order in which UpdateJobCommand
  // declares its fields.
  return {operation, artifact_id, artifact_type, target_version, requested_by,
          payload.is_object() ? payload : Json::object()};
}

Json UpdateJobRecord::to_json() const {
  Json j = {{"id", id},
            {"operation", operation},
            {"artifact_id", artifact_id},
            {"artifact_type", artifact_type},
            {"target_version", target_version},
            {"status", status},
            {"message", message},
            {"requested_by", requested_by ? Json(*requested_by) : Json(nullptr)},
            {"payload", payload.is_object() ? payload : Json::object()},
            {"progress_percent", progress_percent},
            {"created_at", created_at},
            {"updated_at", updated_at},
            {"started_at", optional_text(started_at)},
            {"finished_at", optional_text(finished_at)},
            {"error", optional_text(error)}};
  // An unset details leaves the key out, while the other unset optionals are written as null.
  if (details) j["details"] = *details;
  return j;
}

std::string new_update_job_id() {
  // The hex digits only: the UUID's text form has a hyphen after the eighth.
  std::string hex = RandomSource::secure()->uuid4();
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  // The version digit of a UUID is its 13th hex digit, so the 12 kept here are all random: 48
  // bits.
  return "upd-" + hex.substr(0, 12);
}

}  // namespace qv::market
