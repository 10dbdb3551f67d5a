/*
 * Checks the small shared types: response envelopes, domain exceptions, timestamps, ids, value
 * objects, the repository base, result maps and encryption names. Most edge cases are rows of one
 * table, each building a JSON value from the code and comparing it with a stated one. Behaviour
 * that needs several objects or a caught exception has its own test. Pair and
 * InMemoryWidgetRepository are local implementations of the abstract bases, so a change to those
 * interfaces has to be followed here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <unordered_set>

#include "kernel/api_envelope.hpp"
#include "kernel/domain_exception.hpp"
#include "kernel/encryption_algorithm.hpp"
#include "kernel/entity_id.hpp"
#include "kernel/repository.hpp"
#include "kernel/result_map.hpp"
#include "kernel/timestamp.hpp"

using qv::Json;
using namespace std::chrono;

namespace {

// Builds a UTC time from calendar parts by adding the clock parts to midnight of the day.
// Microseconds default to 0, which gives the whole-second times whose text has no fraction.
qv::UtcTime at(int y, int m, int d, int hh, int mm, int ss, int us = 0) {
  return qv::UtcTime{sys_days{year(y) / m / d}} + hours(hh) + minutes(mm) + seconds(ss) + microseconds(us);
}

// Every listed case builds its actual value and states the expected one.
struct Case {
  const char* name;
  // A function rather than a ready value, so each object is built when the loop reaches its row
  // and not while the table is being filled.
  std::function<Json()> actual;
  Json expected;
};

}  // namespace

TEST(SharedKernel, EdgeCases) {
  // Rows that compare dump() text fix the key order and the compact spacing as well as the values.
  const std::vector<Case> cases = {
      {"api_success without payload",
       [] {
         // With no arguments the body still has all four keys, with empty containers in place of
         // missing ones, so a client can read each key without testing for it.
         auto r = qv::api_success();
         return Json::array({r.body.dump(), r.status_code});
       },
       Json::array({R"({"success":true,"data":{},"meta":{},"errors":[]})", 200})},
      {"api_success keeps false", [] { return qv::api_success({.data = false}).body["data"]; }, false},
      {"api_success keeps 0 and []",
       [] {
         // Only a missing data turns into {}, as in the first row. A given 0, false or empty list
         // must come through unchanged, so a plain truth test on the value would break these rows.
         return Json::array({qv::api_success({.data = 0}).body["data"], qv::api_success({.data = Json::array()}).body["data"]});
       },
       Json::array({0, Json::array()})},
      {"execution_ms 0 kept, empty trace id dropped",
       [] { return qv::api_success({.trace_id = "", .execution_ms = 0}).body["meta"]; }, Json{{"execution_ms", 0}}},
      {"meta order: trace_id, execution_ms, extra",
       [] { return qv::api_success({.meta = Json{{"page", 2}}, .trace_id = "t1", .execution_ms = 1.5}).body["meta"].dump(); },
       R"({"trace_id":"t1","execution_ms":1.5,"page":2})"},
      {"api_error with empty details has no details",
       [] { return qv::api_error("x", {.details = Json::object()}).body["errors"]; },
       Json::array({Json{{"code", "request_failed"}, {"message", "x"}}})},
      {"api_error defaults",
       [] {
         auto r = qv::api_error("x");
         return Json::array({r.status_code, r.body["errors"][0]["code"], r.body.dump()});
       },
       Json::array({400, "request_failed",
                    R"({"success":false,"data":{},"meta":{},"errors":[{"code":"request_failed","message":"x"}]})"})},
      {"api_error never reports execution_ms, keeps details",
       [] {
         auto r = qv::api_error("no", {.code = "forbidden", .status_code = 403, .details = Json{{"k", 1}}, .trace_id = "t"});
         // The whole meta object is compared, so an extra key beside the trace id would fail the
         // row.
         return Json::array({r.status_code, r.body["meta"], r.body["errors"][0]["details"]});
       },
       Json::array({403, Json{{"trace_id", "t"}}, Json{{"k", 1}}})},
      {"extra meta trace_id replaces the given one in place",
       [] { return qv::api_success({.meta = Json{{"trace_id", "b"}}, .trace_id = "a", .execution_ms = 3}).body["meta"].dump(); },
       R"({"trace_id":"b","execution_ms":3})"},
      {"ValidationError with empty field",
       [] {
         // An empty field name counts as given, so details hold "" and not null, yet the message
         // leaves out the "in field" part. The next row passes no field and gets null.
         qv::ValidationError e("");
         return Json::array({e.message(), e.details()["field"]});
       },
       Json::array({"Validation error", ""})},
      {"ValidationError without field",
       [] {
         qv::ValidationError e;
         return e.to_dict();
       },
       Json{{"error", "ValidationError"},
            {"message", "Validation error"},
            {"code", "VALIDATION_ERROR"},
            {"details", Json{{"field", nullptr}, {"errors", Json::object()}}}}},
      {"ValidationError with field",
       [] { return std::string(qv::ValidationError("email").what()); },
       "[VALIDATION_ERROR] Validation error in field 'email'"},
      {"EntityNotFoundError for Route 42",
       [] {
         // The id goes in as a number and comes out as the text "42" in both message and details.
         // what() is the message with the code in brackets before it.
         qv::EntityNotFoundError e("Route", 42);
         return Json::array({e.message(), e.what(), e.details()["entity_id"]});
       },
       Json::array({"Route with id '42' not found", "[ENTITY_NOT_FOUND] Route with id '42' not found", "42"})},
      {"RepositoryError without underlying error",
       [] { return qv::RepositoryError("save").details(); }, Json{{"operation", "save"}}},
      {"RepositoryError with underlying error",
       [] {
         // The empty second argument selects the default message built from the operation name.
         // The wrapped exception is reported by its what() text and by its type name without the
         // namespace.
         return qv::RepositoryError("load", "", std::make_exception_ptr(std::out_of_range("gone"))).to_dict();
       },
       Json{{"error", "RepositoryError"},
            {"message", "Repository error during load"},
            {"code", "REPOSITORY_ERROR"},
            {"details", Json{{"operation", "load"}, {"original_error", "gone"}, {"original_error_type", "out_of_range"}}}}},
      {"BusinessRuleViolationError",
       [] { return qv::BusinessRuleViolationError("unique_path", "", Json{{"path", "/a"}}).to_dict(); },
       Json{{"error", "BusinessRuleViolationError"},
            {"message", "Business rule 'unique_path' violated"},
            {"code", "BUSINESS_RULE_VIOLATION"},
            {"details", Json{{"rule_name", "unique_path"}, {"context", Json{{"path", "/a"}}}}}}},
      {"DomainException without code",
       [] {
         // Without a code, what() has no bracketed prefix, while the dictionary still has the code
         // key, set to null.
         qv::DomainException e("plain");
         return Json::array({e.what(), e.to_dict()});
       },
       Json::array({"plain", Json{{"error", "DomainException"}, {"message", "plain"}, {"code", nullptr}, {"details", Json::object()}}})},
      {"Timestamp at a whole second",
       [] { return qv::Timestamp(at(2024, 1, 2, 3, 4, 5)).str(); }, "2024-01-02T03:04:05"},
      {"Timestamp with 5 microseconds",
       [] { return qv::Timestamp(at(2024, 1, 2, 3, 4, 5, 5)).str(); }, "2024-01-02T03:04:05.000005"},
      {"Timestamp debug text and dict",
       [] {
         qv::Timestamp t(at(2024, 1, 2, 3, 4, 5));
         return Json::array({t.repr(), t.to_dict()});
       },
       Json::array({"Timestamp('2024-01-02T03:04:05')", Json{{"value", "2024-01-02T03:04:05"}}})},
      {"Timestamp from text with offset is brought to UTC",
       [] { return qv::Timestamp::fromisoformat("2024-01-02T05:04:05+02:00").str(); }, "2024-01-02T03:04:05"},
      {"EntityId forms",
       [] {
         // An id can be made from a number too and is kept as text, so 7 becomes "7".
         qv::EntityId id("abc");
         return Json::array({id.str(), id.repr(), id.to_dict(), qv::EntityId(7).str()});
       },
       Json::array({"abc", "EntityId('abc')", Json{{"value", "abc"}}, "7"})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual(), c.expected) << c.name;
}

TEST(EntityId, EqualityHashAndGenerate) {
  const qv::EntityId a("x1"), b("x1"), c("x2");
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_FALSE(a == c);
  const qv::Timestamp t;
  // The cast reaches the comparison between value objects of different kinds, which must answer
  // false instead of failing to compile or comparing unlike contents.
  EXPECT_FALSE(static_cast<const qv::ValueObject&>(a) == t);
  static_assert(!std::is_convertible_v<std::string, qv::EntityId>, "a text is never an EntityId");
  std::unordered_set<qv::EntityId> set{a, b, c};
  // a and b are equal and hash alike, so the three ids leave two entries.
  EXPECT_EQ(set.size(), 2u);

  try {
    qv::EntityId empty("");
    // Reached only when the constructor accepts the empty id; without it, a missing exception
    // would let the test pass unnoticed.
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Entity ID cannot be empty");
  }
  qv::SeededRandomSource random(1);
  const auto g = qv::EntityId::generate(random);
  // The generated id has the usual UUID text form: 32 hex digits and 4 hyphens make 36 characters.
  // The version digit opens the third group, at index 8 + 1 + 4 + 1 = 14, and is 4 for a random
  // UUID.
  EXPECT_EQ(g.str().size(), 36u);
  EXPECT_EQ(g.str()[14], '4');
  EXPECT_NE(qv::EntityId::generate().str(), qv::EntityId::generate().str());
}

namespace {

// A value object with a text, a nested value object and a fixed number, to exercise what the base
// derives from attributes(). The order of that list is the order in the dictionary and the debug
// text, and type_name() gives the word before the bracket.
struct Pair final : qv::ValueObject {
  std::string label;
  std::shared_ptr<const qv::ValueObject> inner;
  std::vector<qv::Attribute> attributes() const override { return {{"label", label}, {"inner", inner}, {"n", int64_t{3}}}; }
  std::string type_name() const override { return "Pair"; }
};

}  // namespace

TEST(ValueObject, NestedDictAndDebugText) {
  Pair p;
  p.label = "it's";
  p.inner = std::make_shared<qv::Timestamp>(at(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(p.to_dict().dump(), R"({"label":"it's","inner":{"value":"2024-01-02T03:04:05"},"n":3})");
  // The label holds an apostrophe, so it is printed in double quotes. The nested object appears in
  // its own debug form, whereas to_dict() above turns it into its own dictionary.
  EXPECT_EQ(p.repr(), "Pair(label=\"it's\", inner=Timestamp('2024-01-02T03:04:05'), n=3)");
  Pair q = p;
  // A separate object with the same time: equality and hash have to follow the pointer and compare
  // contents. One second's difference below must then make the pairs unequal.
  q.inner = std::make_shared<qv::Timestamp>(at(2024, 1, 2, 3, 4, 5));
  EXPECT_TRUE(p == q);
  EXPECT_EQ(p.hash(), q.hash());
  q.inner = std::make_shared<qv::Timestamp>(at(2024, 1, 2, 3, 4, 6));
  EXPECT_FALSE(p == q);
}

namespace {

struct Widget {
  std::string id;
  std::string name;
};

// A map-backed repository with just enough behaviour to test the base's get_by_id_or_raise. Its
// class name is part of the test, since the entity name in the error comes from it; renaming the
// class changes the expected texts.
class InMemoryWidgetRepository final : public qv::Repository<Widget, std::string> {
 public:
  std::optional<Widget> get_by_id(const std::string& id) override {
    auto it = items_.find(id);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  // The filter, limit and offset are ignored; the result is every item in id order, because the
  // map is sorted by key.
  std::vector<Widget> get_all(const Json&, std::optional<int64_t>, std::optional<int64_t>) override {
    std::vector<Widget> out;
    for (const auto& [k, v] : items_) out.push_back(v);
    return out;
  }
  // Saving an id that already exists replaces the stored item; the caller gets a copy of what was
  // stored.
  Widget save(const Widget& w) override { return items_[w.id] = w; }
  bool remove(const std::string& id) override { return items_.erase(id) > 0; }
  bool exists(const std::string& id) override { return items_.count(id) > 0; }

 private:
  std::map<std::string, Widget> items_;
};

}  // namespace

TEST(Repository, GetByIdOrRaiseNamesTheEntityAfterTheRepository) {
  InMemoryWidgetRepository repo;
  repo.save({"w1", "first"});
  EXPECT_EQ(repo.get_by_id_or_raise("w1").name, "first");
  try {
    repo.get_by_id_or_raise("w9");
    FAIL();
  } catch (const qv::EntityNotFoundError& e) {
    // "InMemoryWidgetRepository" without its "Repository" ending gives "InMemoryWidget".
    EXPECT_EQ(e.entity_type(), "InMemoryWidget");
    EXPECT_EQ(e.message(), "InMemoryWidget with id 'w9' not found");
  }
  EXPECT_TRUE(repo.remove("w1"));
  // The second removal finds nothing and says so with false, not with an exception.
  EXPECT_FALSE(repo.remove("w1"));
}

TEST(ResultMap, Helpers) {
  const auto ok = qv::result_ok(Json{{"count", 2}});
  EXPECT_EQ(ok.dump(), R"({"success":true,"count":2})");
  EXPECT_TRUE(qv::result_succeeded(ok));
  const auto err = qv::result_error("boom");
  EXPECT_EQ(err.dump(), R"({"success":false,"error":"boom"})");
  EXPECT_FALSE(qv::result_succeeded(err));
  EXPECT_EQ(qv::result_error_text(err), "boom");
  // The error text can also be read from a failure made by result_message, not just from one made
  // by result_error.
  EXPECT_EQ(qv::result_error_text(qv::result_message(false, "bad")), "bad");
  // A non-boolean under "success" does not count as success, even a text such as "yes".
  EXPECT_FALSE(qv::result_succeeded(Json{{"success", "yes"}}));
}

TEST(EncryptionVocabulary, TextFormsAndPrimitives) {
  EXPECT_EQ(qv::to_string(qv::EncryptionAlgorithm::FERNET), "FERNET");
  EXPECT_EQ(qv::encryption_algorithm_from_text("AES256"), qv::EncryptionAlgorithm::AES256);
  // Names match by exact case, so the lower-case form gives an empty result and no algorithm.
  EXPECT_FALSE(qv::encryption_algorithm_from_text("fernet"));
  EXPECT_TRUE(qv::CRYPTO_PRIMITIVES_AVAILABLE);
  EXPECT_TRUE(qv::crypto_primitives_available());
}
