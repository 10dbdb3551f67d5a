/*
 * Registers providers under capability names and checks who owns a name, who may remove it and
 * what a lookup then returns. An owner is a kind, plugin or module, together with a name, and a
 * later registration takes the capability over from the earlier owner. The last test runs writers
 * against a reader to check that lookups and listings hold up while entries change.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kernel/capability_registry.hpp"

namespace {
// The tag tells instances apart and lets the concurrent test see that it got a whole provider.
struct Provider : qv::CapabilityProvider {
  explicit Provider(std::string t = "") : tag(std::move(t)) {}
  std::string tag;
};
std::shared_ptr<Provider> make(std::string tag) { return std::make_shared<Provider>(std::move(tag)); }
}  // namespace

TEST(CapabilityRegistry, LastRegistrationWinsAndOnlyTheOwnerRemovesIt) {
  qv::CapabilityRegistry reg;
  EXPECT_EQ(reg.list_capabilities(), qv::Json::object());
  auto first = make("first");
  auto second = make("second");
  reg.register_capability("mail", first, "plugin-a");
  reg.register_capability("files", make("f"), "plugin-a");
  reg.register_capability("mail", second, "plugin-b");
  // Compares pointers, so it must be the very object registered, not one with an equal tag.
  EXPECT_EQ(reg.get("mail"), second);
  // The replaced name keeps its first place in the listing.
  EXPECT_EQ(reg.list_capabilities().dump(), R"({"mail":"plugin-b","files":"plugin-a"})");

  EXPECT_EQ(reg.unregister("plugin-a"), 1u);  // only "files"; "mail" now belongs to plugin-b
  EXPECT_EQ(reg.get("mail"), second);
  EXPECT_EQ(reg.get("files"), nullptr);
  EXPECT_EQ(reg.unregister("plugin-b"), 1u);
  EXPECT_EQ(reg.get("mail"), nullptr);  // the earlier provider is not restored
  EXPECT_EQ(reg.unregister("plugin-b"), 0u);
}

TEST(CapabilityRegistry, PluginAndModuleOfTheSameNameAreDifferentOwners) {
  qv::CapabilityRegistry reg;
  reg.register_capability("mail", make("p"), "shared");
  reg.register_module("files", make("m"), "shared");

  const auto mod = reg.get_entry("files");
  ASSERT_TRUE(mod);
  EXPECT_EQ(mod->owner_name, "shared");
  EXPECT_EQ(mod->owner_kind, qv::CapabilityOwnerKind::module);
  EXPECT_EQ(mod->plugin_name(), "");
  EXPECT_EQ(reg.get_entry("mail")->plugin_name(), "shared");
  EXPECT_FALSE(reg.get_entry("sms"));

  // Counts only the plugin's entry; the module's "files" stays until unregister_module() is called
  // with the same name.
  EXPECT_EQ(reg.unregister("shared"), 1u);
  EXPECT_TRUE(reg.get("files"));
  EXPECT_EQ(reg.unregister_module("shared"), 1u);
  EXPECT_EQ(reg.list_capabilities(), qv::Json::object());
}

TEST(CapabilityRegistry, OwnerResolution) {
  qv::CapabilityRegistry reg;
  try {
    reg.register_capability("mail", make("x"));
    FAIL() << "registered without an owner";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "owner_name or plugin_name is required");
  }
  // Empty strings count as no owner, just like arguments left out.
  EXPECT_THROW(reg.register_capability("mail", make("x"), std::string(""), std::string("")), std::invalid_argument);
  // A refused registration leaves no entry behind.
  EXPECT_EQ(reg.get("mail"), nullptr);

  // owner_name beats plugin_name; the kind is whatever was given.
  reg.register_capability("mail", make("x"), "plugin-name", "owner-name", qv::CapabilityOwnerKind::module);
  const auto e = reg.get_entry("mail");
  EXPECT_EQ(e->owner_name, "owner-name");
  // Kind and name must both match: this call has the wrong kind, the next the wrong name, and only
  // the third removes the entry.
  EXPECT_EQ(reg.unregister_owner(qv::CapabilityOwnerKind::plugin, "owner-name"), 0u);
  EXPECT_EQ(reg.unregister_owner(qv::CapabilityOwnerKind::module, "plugin-name"), 0u);
  EXPECT_EQ(reg.unregister_owner(qv::CapabilityOwnerKind::module, "owner-name"), 1u);
}

TEST(CapabilityRegistry, ConcurrentRegistrationAndLookup) {
  qv::CapabilityRegistry reg;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      // The name may be free at this moment, in which case the cast gives null. Otherwise the
      // shared pointer keeps the provider alive even if a writer replaces it before the tag is
      // read.
      if (auto p = std::dynamic_pointer_cast<Provider>(reg.get("cap0"))) {
        EXPECT_FALSE(p->tag.empty());
      }
      (void)reg.list_capabilities();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&, t] {
      const std::string owner = "plugin" + std::to_string(t);
      for (int i = 0; i < 100; ++i) {
        // All three writers compete for the five names cap0 to cap4, while each "own-" name is
        // written by one thread only.
        reg.register_capability("cap" + std::to_string(i % 5), make(owner), owner);
        reg.register_capability("own-" + owner, make(owner), owner);
        if (i % 7 == 0) reg.unregister(owner);
      }
      // The loop's unregister drops this name too, so it is registered once more and the final
      // check does not depend on where the loop ended.
      reg.register_capability("own-" + owner, make(owner), owner);
    });
  for (auto& w : writers) w.join();
  // Set only after the writers have joined, so the reader keeps running for as long as they write.
  stop = true;
  reader.join();
  const auto list = reg.list_capabilities();
  // Only the "own-" names have a certain owner at the end; that of cap0 to cap4 depends on which
  // thread came last.
  for (int t = 0; t < 3; ++t) EXPECT_EQ(list["own-plugin" + std::to_string(t)], "plugin" + std::to_string(t));
}
