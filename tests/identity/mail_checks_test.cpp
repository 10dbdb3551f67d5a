// The checks of the mail API's requests and of e-mail channel configurations.
#include <gtest/gtest.h>

#include "identity/email_channel_config.hpp"
#include "identity/mail_checks.hpp"

namespace {

using namespace qv::identity;
using qv::Json;

Json addresses(int n, const std::string& domain = "example.org") {
  Json out = Json::array();
  for (int i = 0; i < n; ++i) out.push_back("user" + std::to_string(i) + "@" + domain);
  return out;
}

// Takes the list by value, so the caller's addresses stay as they were. The cast to unsigned char
// matters because std::toupper is undefined for a negative char. Each element must be a string,
// otherwise get throws.
Json upper(Json list) {
  for (auto& a : list) {
    std::string s = a.get<std::string>();
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    a = s;
  }
  return list;
}

// A body that passes as it stands. The send-request table patches one or two fields of it, so a
// refusal there can only come from the patched fields.
Json base_body() { return Json{{"to", {"a@example.org"}}, {"subject", "Hello"}, {"text", "body"}}; }

// The field errors of a refused body, or an empty list when it passed.
Json refusal(const Json& body) {
  // Only MailRequestInvalid is turned into a value. Another exception type leaves this helper and
  // fails the test that called it.
  try {
    parse_mail_send_request(body);
    return Json::array();
  } catch (const MailRequestInvalid& e) {
    // The exception text is the same for every refusal; what went wrong is in the field list, so
    // the cases compare that instead.
    EXPECT_STREQ(e.what(), "Ошибка валидации запроса");
    return e.fields();
  }
}

// Looks at the first entry alone, so the order in which the parser lists its errors decides what a
// table row sees. The empty string is the mark for a body that passed.
std::string first_message(const Json& body) {
  Json f = refusal(body);
  return f.empty() ? "" : f[0]["message"].get<std::string>();
}

// The domain is split at its last dot. "a@..org" leaves "." before it and "org" after it and
// passes, while "a@.org" leaves nothing before it and fails. The last part needs at least two
// letters and no digits. Surrounding white space is ignored, inner spaces are not.
TEST(MailChecks, AddressRule) {
  struct Case {
    const char* address;
    bool valid;
  } cases[] = {
      {"a@example.org", true},
      {"  first.last+tag%x_y-z@sub-domain.example.museum  ", true},
      {"A@B.CO", true},
      {"a@b.c", false},       // one letter after the last dot
      {"a@b.c1", false},      // a digit in the last part
      {"a@.org", false},
      {"a@..org", true},      // the part before the last dot may be a dot itself
      {"@example.org", false},
      {"a@@example.org", false},
      {"a@example", false},
      {"a b@example.org", false},
      {"a@exa_mple.org", false},
      {"ä@example.org", false},
      {"a@example.org\n", true},  // trimmed first
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_email_address(c.address), c.valid) << c.address;
}

TEST(MailChecks, HeaderValuesJobIdsAndIdempotencyKeys) {
  EXPECT_EQ(sanitize_header_value(std::nullopt), "");
  // Line breaks are removed, not replaced by a space, so "Hel\r\nlo" closes up to "Hello". The
  // inner tab survives and both ends are trimmed. Without the removal, a value could start a new
  // header line in the letter.
  EXPECT_EQ(sanitize_header_value("  Hel\r\nlo\tthere \n"), "Hello\tthere");
  EXPECT_EQ(sanitize_header_value("\r\n\r\n"), "");

  // Both ends of the length range are here: 8 characters and 128 pass, 7 and 129 fail in the next
  // loop. A dot or a space is refused at a valid length too.
  for (std::string ok : {std::string("abcdefgh"), std::string(128, 'Z'), std::string("a-b_c-12")}) EXPECT_NO_THROW(validate_job_id(ok)) << ok;
  for (std::string bad : {std::string("abcdefg"), std::string(129, 'a'), std::string("abcd.efgh"), std::string("abcd efgh"), std::string()}) {
    try {
      // The validator returns nothing, so getting past this call means the id was accepted.
      // ADD_FAILURE records that without leaving the test, and the remaining ids are still tried.
      validate_job_id(bad);
      ADD_FAILURE() << bad;
    } catch (const MailValidationError& e) {
      EXPECT_STREQ(e.what(), "Некорректный job_id");
    }
  }

  // An absent key is fine because the key is optional, but an empty string counts as a given key
  // and is refused below.
  EXPECT_NO_THROW(validate_idempotency_key(std::nullopt));
  // Dots and colons are allowed here, whereas validate_job_id refuses a dot, so the two character
  // sets can't be merged.
  EXPECT_NO_THROW(validate_idempotency_key(std::string("Ab.9_-:x")));
  EXPECT_NO_THROW(validate_idempotency_key(std::string(128, 'k')));
  for (std::string bad : {std::string(), std::string(129, 'k'), std::string("a b"), std::string("a/b")}) {
    try {
      validate_idempotency_key(bad);
      ADD_FAILURE() << bad;
    } catch (const MailValidationError& e) {
      EXPECT_STREQ(e.what(), "Некорректный idempotency_key");
    }
  }
}

// The limit of 50 counts distinct addresses over both lists, ignoring case: 50 plus the same 50 in
// capitals is 50, while 30 plus 21 others is 51. With a bad address in each list, the one in to is
// reported.
TEST(MailChecks, RecipientLists) {
  struct Case {
    Json to, cc;
    std::string error;  // "" when it passes
  } cases[] = {
      {addresses(50), Json::array(), ""},
      {addresses(50), upper(addresses(50)), ""},  // the same 50 in another case: 50 distinct
      {addresses(30), addresses(21, "other.org"), "Слишком много получателей (максимум 50)"},
      {Json::array(), nullptr, "Список to не может быть пустым"},
      {"a@example.org", nullptr, "to должен быть списком адресов"},
      {addresses(1), "b@example.org", "cc должен быть списком адресов"},
      {Json::array({"bad"}), nullptr, "Некорректный email в to: bad"},
      {addresses(1), Json::array({"x@y"}), "Некорректный email в cc: x@y"},
      {Json::array({"bad"}), Json::array({"x@y"}), "Некорректный email в to: bad"},
  };
  // got stays empty when nothing is thrown, which matches the "" of a passing row, so one
  // comparison covers both outcomes.
  for (const auto& c : cases) {
    std::string got;
    try {
      validate_recipient_lists(c.to, c.cc);
    } catch (const MailValidationError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.error) << c.to << " / " << c.cc;
  }
}

// A template name is "system." plus one lower-case part, with spaces around it tolerated. A second
// dot is refused, so the names beginning "system.auth." that the public-account letters use can't
// be requested this way.
TEST(MailChecks, TemplatesAndVariables) {
  EXPECT_NO_THROW(validate_template_name(" system.notification "));
  EXPECT_NO_THROW(validate_template_name("system.a-b_9"));
  for (const char* bad : {"system.auth.verify_email", "system.", "System.x", "other.x", "system.Upper", ""}) {
    try {
      validate_template_name(bad);
      ADD_FAILURE() << bad;
    } catch (const MailValidationError& e) {
      EXPECT_STREQ(e.what(), "template должен соответствовать шаблону system.<name> (латиница, цифры, _, -)");
    }
  }

  // k0 to k50 are 51 keys, one over the limit. Keys and values are all acceptable by themselves,
  // so only the count can cause the refusal.
  Json many = Json::object();
  for (int i = 0; i < 51; ++i) many["k" + std::to_string(i)] = i;
  // Values may be strings, numbers, booleans or null; lists and objects are refused even when
  // empty. A string of 10000 characters passes and 10001 fails. An empty or 65-character key gets
  // a message without the key, while a key with a forbidden character is named in it.
  struct Case {
    Json variables;
    std::string error;
  } cases[] = {
      {Json{{"name", "x"}, {"n", 1}, {"f", 1.5}, {"b", true}, {"z", nullptr}, {"long", std::string(10000, 'y')}}, ""},
      {Json::array(), "variables должен быть объектом"},
      {many, "Слишком много переменных (максимум 50)"},
      {Json{{"", 1}}, "Недопустимый ключ в variables"},
      {Json{{std::string(65, 'k'), 1}}, "Недопустимый ключ в variables"},
      {Json{{"a.b", 1}}, "Недопустимый ключ variables: a.b"},
      {Json{{"list", Json::array({1})}}, "Недопустимый тип variables.list"},
      {Json{{"map", Json::object()}}, "Недопустимый тип variables.map"},
      {Json{{"big", std::string(10001, 'y')}}, "Слишком длинное значение variables.big"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      // The validator hands the variables back, and a passing object must return unchanged, with
      // nothing converted or dropped.
      EXPECT_EQ(validate_template_variables(c.variables), c.variables);
    } catch (const MailValidationError& e) {
      got = e.what();
    }
    // The dump is cut because some rows hold strings of about 10000 characters, which would bury
    // the failure message.
    EXPECT_EQ(got, c.error) << c.variables.dump().substr(0, 80);
  }
}

TEST(MailChecks, SendRequestBodies) {
  // In a JSON merge patch, null removes a member and a list replaces the old one whole. So
  // patching text with nullptr tests a body without text, not one whose text is null.
  auto with = [](Json patch) {
    Json b = base_body();
    b.merge_patch(patch);
    return b;
  };
  // Each list has its own cap of 50, checked before the joint one, so 51 in to and 30 plus 21 give
  // different messages. A subject of two line breaks has a valid length of 4 but is empty once
  // cleaned, hence a message other than that for "". The longest key is 7 + 121 = 128 characters.
  // Unknown members such as bcc are ignored.
  struct Case {
    Json body;
    std::string error;  // first field error, "" when it passes
  } cases[] = {
      {base_body(), ""},
      {with({{"to", addresses(51)}}), "Слишком много адресов в to (максимум 50)"},
      {with({{"to", addresses(30)}, {"cc", addresses(21, "other.org")}}), "Слишком много получателей (максимум 50)"},
      {with({{"to", addresses(50)}, {"cc", upper(addresses(50))}}), ""},
      {with({{"cc", addresses(51)}}), "Слишком много адресов в cc (максимум 50)"},
      {with({{"to", Json::array()}}), "Список to не может быть пустым"},
      {with({{"subject", "\r\n\r\n"}}), "subject не может быть пустым"},
      {with({{"subject", ""}}), "subject: от 1 до 512 символов"},
      {with({{"subject", std::string(513, 's')}}), "subject: от 1 до 512 символов"},
      {with({{"subject", 5}}), "subject должен быть строкой"},
      {with({{"text", nullptr}, {"template", "system.notification"}}), ""},
      {with({{"text", nullptr}, {"template", "system.auth.verify_email"}}),
       "template должен соответствовать шаблону system.<name> (латиница, цифры, _, -)"},
      {with({{"text", nullptr}}), "Укажите text и/или html, либо template"},
      {with({{"text", ""}, {"html", "<p>x</p>"}}), ""},
      {with({{"text", std::string(100001, 't')}}), "text: не более 100000 символов"},
      {with({{"variables", {{"list", Json::array()}}}}), "Недопустимый тип variables.list"},
      {with({{"variables", {{"a.b", 1}}}}), "Недопустимый ключ variables: a.b"},
      {with({{"variables", Json::array()}}), "variables должен быть объектом"},
      {with({{"idempotency_key", ""}}), "Некорректный idempotency_key"},
      {with({{"idempotency_key", "Ab.9_-:" + std::string(121, 'k')}}), ""},
      {with({{"idempotency_key", std::string(129, 'k')}}), "idempotency_key: не более 128 символов"},
      {with({{"sync", "yes"}}), "sync должен быть true или false"},
      {with({{"to", "a@example.org"}}), "to должен быть списком адресов"},
      {with({{"to", Json::array({"not an address"})}}), "Некорректный email в to: not an address"},
      {with({{"bcc", Json::array({"ignored"})}, {"attachments", 1}}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(first_message(c.body), c.error) << c.body.dump().substr(0, 120);

  // Field checks report every failing field together; the cross-field checks wait for them.
  Json both = refusal(Json{{"to", Json::array({"bad"})}, {"subject", 1}, {"text", 2}});
  // Stops here on a wrong count, since the next lines index the list. The bad address in to is not
  // among the two errors: address syntax is checked only after the type checks pass.
  ASSERT_EQ(both.size(), 2u) << both;
  EXPECT_EQ(both[0], (Json{{"field", "subject"}, {"message", "subject должен быть строкой"}}));
  EXPECT_EQ(both[1]["field"], "text");
  EXPECT_EQ(refusal(Json{{"subject", "x"}, {"text", "y"}})[0], (Json{{"field", "to"}, {"message", "Поле to обязательно"}}));

  // The subject is cleaned while parsing, but addresses keep their spaces. They are trimmed later,
  // when MailApiService builds the letter.
  MailSendRequest r = parse_mail_send_request(with({{"subject", "  Hi\r\nthere  "}, {"cc", {" B@example.org "}},
                                                    {"variables", {{"k", 1}}}, {"sync", true}}));
  EXPECT_EQ(r.subject, "Hithere");
  EXPECT_EQ(r.cc, (std::vector<std::string>{" B@example.org "}));
  EXPECT_EQ(r.variables, (Json{{"k", 1}}));
  EXPECT_TRUE(r.sync);
  EXPECT_EQ(r.text, "body");
  EXPECT_FALSE(r.template_name);
}

// These checks return a flag and a message instead of throwing. Forbidden keys match regardless of
// case and also inside longer names, as in db_Password; hostname is merely unknown and gets the
// other message. Neither the 50-recipient limit nor the "system." rule applies: 80 addresses and a
// free template name pass.
TEST(EmailChannelConfig, ChecksAndNormalises) {
  struct Case {
    Json config;
    std::string error;  // "" when it passes
  } cases[] = {
      {Json{{"to", {"ops@example.org"}}}, ""},
      {Json{{"to", {" ops@example.org "}}, {"cc", nullptr}, {"template", nullptr}}, ""},
      {Json::array(), "config должен быть объектом"},
      {Json{{"to", {"a@example.org"}}, {"PassWord", "x"}}, "Запрещённый ключ в config канала email: PassWord"},
      {Json{{"SMTP_host", "x"}, {"to", {"a@example.org"}}}, "Запрещённый ключ в config канала email: SMTP_host"},
      {Json{{"to", {"a@example.org"}}, {"db_Password", "x"}}, "Запрещённый ключ в config канала email: db_Password"},
      {Json{{"to", {"a@example.org"}}, {"TLS", true}}, "Запрещённый ключ в config канала email: TLS"},
      {Json{{"to", {"a@example.org"}}, {"hostname", "x"}}, "Недопустимый ключ config: hostname"},
      {Json{{"to", nullptr}}, "Укажите получателей (to)"},
      {Json::object(), "Укажите получателей (to)"},
      {Json{{"to", Json::array()}}, "to должен быть непустым списком адресов"},
      {Json{{"to", "a@example.org"}}, "to должен быть непустым списком адресов"},
      {Json{{"to", {"bad"}}}, "Некорректный email: bad"},
      {Json{{"to", {1}}}, "Некорректный email: 1"},
      {Json{{"to", {"a@example.org"}}, {"cc", "b@example.org"}}, "cc должен быть списком"},
      {Json{{"to", {"a@example.org"}}, {"cc", {"nope"}}}, "Некорректный cc: nope"},
      {Json{{"to", {"a@example.org"}}, {"template", 3}}, "template должен быть строкой"},
      {Json{{"to", addresses(80)}, {"template", "any.name.at.all"}}, ""},
  };
  // Both halves of the result are compared, which ties them together: the message is empty exactly
  // when the configuration is accepted.
  for (const auto& c : cases) {
    auto [ok, message] = validate_email_channel_config(c.config);
    EXPECT_EQ(ok, c.error.empty()) << c.config;
    EXPECT_EQ(message, c.error) << c.config;
  }

  // Normalising trims each address and the template name.
  EXPECT_EQ(normalize_email_channel_config(Json{{"template", " system.x "}, {"cc", {" c@example.org"}}, {"to", {" a@example.org "}}}),
            (Json{{"to", {"a@example.org"}}, {"cc", {"c@example.org"}}, {"template", "system.x"}}));
  // A null cc and a template of spaces are dropped, not stored as empty values, so a reader of the
  // result can test for the key alone.
  EXPECT_EQ(normalize_email_channel_config(Json{{"to", {"a@example.org"}}, {"cc", nullptr}, {"template", "  "}}),
            (Json{{"to", {"a@example.org"}}}));
  // An empty cc list disappears in the same way.
  EXPECT_EQ(normalize_email_channel_config(Json{{"to", {"a@example.org"}}, {"cc", Json::array()}}),
            (Json{{"to", {"a@example.org"}}}));
}

}  // namespace
