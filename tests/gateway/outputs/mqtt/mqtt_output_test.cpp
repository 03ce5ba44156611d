// korv-host's MQTT side against a real broker (mosquitto) on a free loopback
// port: the retained values of the last round, the alarm events in order with
// the active set following them, the last will, and a broker away for the
// rounds that raise and clear the alarms. Every wait is bounded.

#include "gateway/outputs/mqtt/mqtt_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gateway/core/field_text.h"
#include "gateway/core/journal.h"
#include "gateway/core/json_text.h"
#include "gateway/core/runner.h"
#include "gateway/simulator/psma_simulator.h"
#include "support/mqtt_broker.h"
#include "support/run_program.h"
#include "support/values_event.h"
#include "support/wait_for.h"
#include "tools/common/free_port.h"
#include "tools/common/json_file.h"

namespace {

using namespace std::chrono_literals;
using korv_host::MqttOutput;
using korv_host::MqttSettings;

using testing_support::Broker;
using testing_support::Message;
using testing_support::Subscriber;
using testing_support::WaitFor;

// What the runner told, as the topics and payloads it should make.
class Expected final : public korv_host::Output {
 public:
  void OnValues(unsigned unit, const korv_host::ValuesEvent& v) override {
    const auto& layout = *v.description->layout;
    for (const auto& f : v.fields) {
      if (!f.present) continue;  // an absent value clears its topic
      values["psma/site/" + std::to_string(unit) + "/" + v.type + "/" + std::to_string(v.device) +
             "/" + korv_host::FieldName(layout, f)] =
          korv_host::FieldOf(layout, f).type == psma::FieldType::kU8
              ? korv_host::FieldWord(layout, f)
              : korv_host::FieldExact(layout, f);
    }
  }
  void OnAlarm(unsigned, const korv_host::AlarmEvent& c) override {
    alarms.push_back(korv_host::AlarmJson(c));
  }
  std::map<std::string, std::string> values;  // the latest
  std::vector<std::string> alarms;
};

// The lines an output told, each after its priority as the journal takes
// it ("<4>mqtt: ...").
class Told {
 public:
  void Attach(MqttSettings& settings) {
    settings.tell = [this](int priority, const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(korv_host::WithPriority(priority, line, true));
    };
  }
  // Its lines; those holding `part` only.
  std::vector<std::string> Lines(const std::string& part = "") const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) lines.push_back(l);
    }
    return lines;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

MqttSettings Settings(int port) {
  MqttSettings s;
  s.host = "127.0.0.1";
  s.port = port;
  s.prefix = "psma/site";
  s.client_id = korv_host::MqttClientId(s.prefix);
  s.reconnect_max_s = 1;  // back at once when the broker is
  return s;
}

// The built-in site for 3 rounds (alarms raised in round 2, cleared in
// round 3), told to `mqtt` and `expected`.
void RunSite(const std::string& db, const std::shared_ptr<MqttOutput>& mqtt,
             const std::shared_ptr<Expected>& expected, int rounds = 3) {
  korv_host::Options o;
  std::string read_error;
  ASSERT_TRUE(korv_tools::ReadJsonFile(PSMA_SIMULATED_SITE, o.site, read_error)) << read_error;
  o.plugin = PSMA_PLUGIN_PATH;
  o.db = db;
  o.rounds = rounds;
  o.simulate = true;
  o.simulator = korv_host::PsmaSimulator();
  o.poll_interval = 10ms;
  o.outputs = {expected, mqtt};
  korv_host::Runner runner(o);
  std::string error;
  ASSERT_TRUE(runner.Setup(error)) << error;
  runner.Start();
  EXPECT_TRUE(runner.Wait(60s));
  runner.Stop();
}

// The broker away for the three rounds, then there throughout (the values
// of the first run restored from the database first): either way the
// subscriber gets every alarm event in order, the active set follows them and
// the values retained are those of the last round.
TEST(Mqtt, PublishesRoundsAlarmsAndStateWhetherOrNotTheBrokerWasAway) {
  char db[] = "/tmp/korv-mqtt-db-XXXXXX";
  ::close(::mkstemp(db));
  for (const bool away : {true, false}) {
    SCOPED_TRACE(away ? "broker away" : "broker there");
    Broker broker;
    START_BROKER(broker);
    auto subscriber = std::make_unique<Subscriber>(broker.port(), "korv-test-probe");
    ASSERT_TRUE(subscriber->WaitSubscribed());
    if (away) broker.Stop();
    auto settings = Settings(broker.port());
    settings.discovery = true;
    Told told;
    told.Attach(settings);
    auto mqtt = std::make_shared<MqttOutput>(settings);
    std::string error;
    ASSERT_TRUE(mqtt->Start(error)) << error;
    if (!away) {
      ASSERT_TRUE(WaitFor([&] { return mqtt->Connected(); }));
    }
    auto expected = std::make_shared<Expected>();
    RunSite(db, mqtt, expected);
    // The broker's absence told once, with libmosquitto's reason, and its
    // return.
    const std::string broker_at = "the broker 127.0.0.1:" + std::to_string(broker.port());
    std::vector<std::string> lines = {"<5>mqtt: connected to " + broker_at};
    if (away) {
      EXPECT_FALSE(mqtt->Connected());
      EXPECT_GT(mqtt->Waiting(), expected->alarms.size());
      EXPECT_EQ(mqtt->Outage(), "mqtt: " + broker_at + " is away: Connection refused");
      lines.insert(lines.begin(), "<4>" + mqtt->Outage() + "; korv-host keeps trying");
      START_BROKER(broker);
    }
    ASSERT_TRUE(mqtt->Drain(30s)) << mqtt->Waiting() << " waiting";
    EXPECT_TRUE(WaitFor([&] { return told.Lines().size() >= lines.size(); }));
    EXPECT_EQ(told.Lines(), lines);
    EXPECT_EQ(mqtt->Outage(), "");
    ASSERT_EQ(expected->alarms.size(), 6u);  // three raised, three cleared
    EXPECT_TRUE(WaitFor([&] { return subscriber->On("psma/site/1/alarm").size() >= 6; }));
    EXPECT_EQ(subscriber->On("psma/site/1/alarm"), expected->alarms);
    EXPECT_EQ(mqtt->Dropped(), 0u);

    // A client that connects now sees the state as it is.
    Subscriber late(broker.port());
    ASSERT_TRUE(late.WaitSubscribed());
    const std::string alarm_sensor =
        "homeassistant/binary_sensor/korv-host-psma_site/u1_psma-ac_11_AC_4_462fd029f92d2ecd_alarm/"
        "config";
    EXPECT_TRUE(WaitFor([&] {
      auto now = late.Latest();
      for (const auto& [topic, value] : expected->values) {
        if (now.count(topic) == 0) return false;
      }
      return now.count(alarm_sensor) > 0 && now.count("psma/site/1/link") > 0;
    }));
    auto latest = late.Latest();
    for (const auto& [topic, value] : expected->values) {
      EXPECT_EQ(latest[topic], value) << topic;
      if (latest.count(topic) == 0) break;  // one is enough to tell
    }
    EXPECT_EQ(latest["psma/site/1/psma-ac/11/source"], "round");
    EXPECT_EQ(latest["psma/site/status"], "online");
    EXPECT_EQ(latest["psma/site/1/link"], "answering");
    EXPECT_EQ(latest["psma/site/1/alarms"], "[]");
    EXPECT_EQ(latest.count("psma/site/1/alarm"), 0u);  // events are not retained
    // Home Assistant: a sensor per value key, a binary sensor per alarm seen.
    const std::string ha = "homeassistant/sensor/korv-host-psma_site/u1_psma-";
    for (const auto& [object, unit] :
         {std::pair<const char*, const char*>{"ac_11_phase_a_current", "\"A\""},
          {"ac_11_input1_frequency", "\"Hz\""},
          {"dc_21_output_voltage", "\"V\""}}) {
      EXPECT_NE(
          latest[ha + object + "/config"].find("\"unit_of_measurement\":" + std::string(unit)),
          std::string::npos)
          << object;
    }
    EXPECT_EQ(latest.count(alarm_sensor), 1u);

    // The active set held all three raised alarms, with the broker there
    // (sets waiting together coalesce to the latest).
    std::vector<std::size_t> sizes;
    for (const auto& set : subscriber->On("psma/site/1/alarms")) {
      sizes.push_back(static_cast<std::size_t>(std::count(set.begin(), set.end(), '{')));
    }
    if (!away) {
      EXPECT_NE(std::find(sizes.begin(), sizes.end(), 3u), sizes.end());
      EXPECT_EQ(subscriber->On("psma/site/1/psma-ac/11/source").front(), "cache");
    }
    mqtt.reset();  // says offline
    EXPECT_TRUE(WaitFor([&] { return late.Latest()["psma/site/status"] == "offline"; }));
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((std::string(db) + suffix).c_str());
}

// However korv-host ends, the broker says it is offline: a clean end says it,
// a killed one leaves it to the last will. Slashes that end the prefix are
// no level of it. A unit of an earlier run, gone from the site, is cleared.
TEST(Mqtt, StatusIsOfflineWhenKorvHostEndsOrIsKilled) {
  const struct {
    const char* name;
    const char* rounds;
    const char* kill_when;
    const char* prefix;
  } cases[] = {{"clean end", "1", "", "psma/site"}, {"killed", "0", "round 1", "psma/site//"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Broker broker;
    START_BROKER(broker);
    Subscriber subscriber(broker.port());
    ASSERT_TRUE(subscriber.WaitSubscribed());
    ASSERT_EQ(
        testing_support::RunProgram("mosquitto_pub", {"-p", std::to_string(broker.port()), "-t",
                                                      "psma/site/2/link", "-m", "answering", "-r"})
            .status,
        0);
    char db[] = "/tmp/korv-mqtt-db-XXXXXX";
    ::close(::mkstemp(db));
    const auto r = testing_support::RunProgram(
        KORV_HOST_PATH,
        {"--rounds", c.rounds, "--db", db, "--plugin", PSMA_PLUGIN_PATH, "--mqtt",
         "mqtt://127.0.0.1:" + std::to_string(broker.port()), "--mqtt-prefix", c.prefix},
        60s, c.kill_when);
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((std::string(db) + suffix).c_str());
    EXPECT_FALSE(r.timed_out) << r.err;
    if (c.kill_when[0] == '\0') {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(WaitFor([&] { return subscriber.On("psma/site/2/link").size() == 2; }));
      EXPECT_EQ(subscriber.On("psma/site/2/link"), (std::vector<std::string>{"answering", ""}));
    }
    EXPECT_TRUE(WaitFor([&] {
      const auto status = subscriber.On("psma/site/status");
      return !status.empty() && status.back() == "offline";
    })) << r.err;
    const auto said = subscriber.On("psma/site/status");
    ASSERT_FALSE(said.empty()) << r.err;
    EXPECT_EQ(said.front(), "online");
    // The offline status is retained: a client that connects afterwards sees it.
    Subscriber late(broker.port());
    ASSERT_TRUE(late.WaitSubscribed());
    EXPECT_TRUE(WaitFor([&] { return late.Latest().count("psma/site/status") > 0; }));
    EXPECT_EQ(late.Latest()["psma/site/status"], "offline");
  }
}

// A broker that lost its retained messages (started again without its
// database) hears the site's state again when korv-host reconnects: the
// status, each unit's link and its active alarm set.
TEST(Mqtt, ABrokerThatLostItsRetainedMessagesHearsTheStateAgain) {
  Broker broker;
  START_BROKER(broker);
  auto settings = Settings(broker.port());
  Told told;
  told.Attach(settings);
  MqttOutput mqtt(settings);
  std::string error;
  ASSERT_TRUE(mqtt.Start(error)) << error;
  ASSERT_TRUE(WaitFor([&] { return mqtt.Connected(); }));
  korv::AlarmCheck alarm;
  alarm.device = 21;
  alarm.device_type = "psma-dc";
  alarm.key = "DC_0";
  alarm.transition = korv::AlarmTransition::Raised;
  mqtt.OnLinkState(1, {true, "answering"});
  mqtt.OnAlarm(1, alarm);
  ASSERT_TRUE(mqtt.Drain(30s));
  broker.Stop();
  broker.Forget();
  START_BROKER(broker);
  Subscriber late(broker.port());
  ASSERT_TRUE(late.WaitSubscribed());
  const std::map<std::string, std::string> state = {
      {"psma/site/status", "online"},
      {"psma/site/1/link", "answering"},
      {"psma/site/1/alarms", "[" + korv_host::AlarmJson(alarm) + "]"}};
  WaitFor([&] { return late.Latest().size() >= state.size(); }, 10s);
  auto latest = late.Latest();
  for (const auto& [topic, payload] : state) EXPECT_EQ(latest[topic], payload) << topic;
  const std::string connected =
      "<5>mqtt: connected to the broker 127.0.0.1:" + std::to_string(broker.port());
  EXPECT_EQ(told.Lines(), (std::vector<std::string>{
                              connected,
                              "<4>mqtt: the broker 127.0.0.1:" + std::to_string(broker.port()) +
                                  " is away: The connection was lost; korv-host keeps trying",
                              connected}));
}

// A type or a key is one level of a topic: the broker's separators and
// wildcards in it become '_', so every value is published.
TEST(Mqtt, TopicLevelsHaveNoSeparatorOrWildcard) {
  const struct {
    const char* type;
    const char* key;
    const char* topic;
  } cases[] = {
      {"psma/ac", "ia", "psma/site/1/psma_ac/11/ia"},
      {"psma-ac", "a#b", "psma/site/1/psma-ac/11/a_b"},
      {"psma-ac", "c+d", "psma/site/1/psma-ac/11/c_d"},
      {"t#", "+", "psma/site/1/t_/11/_"},
      {"psma-ac", "", "psma/site/1/psma-ac/11/_"},
  };
  Broker broker;
  START_BROKER(broker);
  Subscriber subscriber(broker.port());
  ASSERT_TRUE(subscriber.WaitSubscribed());
  MqttOutput mqtt(Settings(broker.port()));
  std::string error;
  ASSERT_TRUE(mqtt.Start(error)) << error;
  for (const auto& c : cases) {
    korv_host::ValuesEvent v;
    v.device = 11;
    v.type = c.type;
    testing_support::SetFields(v, {{c.key, 1.5f}});
    mqtt.OnValues(1, v);
  }
  WaitFor(
      [&] {
        const auto latest = subscriber.Latest();
        return std::all_of(std::begin(cases), std::end(cases),
                           [&](const auto& c) { return latest.count(c.topic) > 0; });
      },
      10s);
  const auto latest = subscriber.Latest();
  for (const auto& c : cases) EXPECT_EQ(latest.count(c.topic), 1u) << c.type << " " << c.key;
}

// Two alarms of one child, the first cleared: the events go at QoS 1 and the
// unit's active set keeps the other alarm.
TEST(Mqtt, AlarmsAtQos1ValuesAtQos0AndTheActiveSetDropsOnlyTheClearedAlarm) {
  Broker broker;
  START_BROKER(broker);
  Subscriber subscriber(broker.port());
  ASSERT_TRUE(subscriber.WaitSubscribed());
  MqttOutput mqtt(Settings(broker.port()));
  std::string error;
  ASSERT_TRUE(mqtt.Start(error)) << error;
  korv::AlarmCheck first;
  first.device = 11;
  first.device_type = "psma-ac";
  first.key = "AC_4";
  first.code = "06004";
  first.transition = korv::AlarmTransition::Raised;
  korv::AlarmCheck second = first;
  second.key = "AC_5";
  second.code = "06005";
  korv_host::ValuesEvent values;
  values.device = 11;
  values.type = "psma-ac";
  testing_support::SetFields(values, {{"ia", 1.5f}});
  mqtt.OnValues(1, values);
  mqtt.OnAlarm(1, first);
  mqtt.OnAlarm(1, second);
  first.transition = korv::AlarmTransition::Cleared;
  mqtt.OnAlarm(1, first);
  const std::string active = "[" + korv_host::AlarmJson(second) + "]";
  WaitFor(
      [&] {
        return subscriber.On("psma/site/1/alarm").size() >= 3 &&
               subscriber.Latest()["psma/site/1/alarms"] == active &&
               subscriber.Latest().count("psma/site/1/psma-ac/11/ia") > 0;
      },
      10s);
  EXPECT_EQ(subscriber.Latest()["psma/site/1/alarms"], active);
  std::map<std::string, std::set<int>> qos;
  for (const auto& m : subscriber.Messages()) qos[m.topic].insert(m.qos);
  EXPECT_EQ(qos["psma/site/1/alarm"], std::set<int>{1});
  EXPECT_EQ(qos["psma/site/1/alarms"], std::set<int>{1});
  EXPECT_EQ(qos["psma/site/1/psma-ac/11/ia"], std::set<int>{0});
}

// A unit removed from the site, by a reload or between two runs, leaves no
// retained topic behind, discovery included, while the others keep theirs,
// and so does another site's topic below the prefix.
TEST(Mqtt, ARemovedUnitLeavesNothingRetained) {
  for (const unsigned gone : {1u, 2u}) {
    SCOPED_TRACE(gone == 1 ? "a reload" : "a restart");
    Broker broker;
    START_BROKER(broker);
    auto settings = Settings(broker.port());
    settings.discovery = true;
    settings.units = std::set<unsigned>{1, 2};
    {
      MqttOutput mqtt(settings);
      std::string error;
      ASSERT_TRUE(mqtt.Start(error)) << error;
      for (unsigned unit : {1u, 2u}) {
        korv_host::ValuesEvent v;
        v.device = 11;
        v.type = "psma-ac";
        testing_support::SetFields(v, {{"ia", 1.5f}});
        mqtt.OnValues(unit, v);
        mqtt.OnLinkState(unit, {true, "answering", unit == 2});  // 2: no round completes
        korv::AlarmCheck alarm;
        alarm.device = 11;
        alarm.device_type = "psma-ac";
        alarm.key = "AC_4";
        alarm.transition = korv::AlarmTransition::Raised;
        mqtt.OnAlarm(unit, alarm);
      }
      if (gone == 1) mqtt.OnUnitRemoved(1, {});
      ASSERT_TRUE(mqtt.Drain(30s));
    }
    ASSERT_EQ(testing_support::RunProgram("mosquitto_pub", {"-p", std::to_string(broker.port()),
                                                            "-t", "psma/site/9/x", "-m", "9", "-r"})
                  .status,
              0);
    settings.units = std::set<unsigned>{1};
    std::unique_ptr<MqttOutput> next;  // the next run, of unit 1 only
    std::string error;
    if (gone == 2) {
      next = std::make_unique<MqttOutput>(settings);
      ASSERT_TRUE(next->Start(error)) << error;
    }
    Subscriber late(broker.port());
    ASSERT_TRUE(late.WaitSubscribed());
    const auto units_told = [&] {
      std::set<std::string> told;
      for (const auto& [topic, payload] : late.Latest()) {
        for (const char* unit : {"/1/", "/u1_", "/2/", "/u2_", "/9/"}) {
          if (topic.find(unit) != std::string::npos && !payload.empty()) told.insert(unit);
        }
      }
      return told;
    };
    const std::set<std::string> kept = gone == 1 ? std::set<std::string>{"/2/", "/u2_", "/9/"}
                                                 : std::set<std::string>{"/1/", "/u1_", "/9/"};
    WaitFor([&] { return units_told() == kept; }, 15s);
    std::this_thread::sleep_for(1500ms);  // the rest of the retained messages, and of a sweep
    EXPECT_EQ(units_told(), kept);
    EXPECT_EQ(late.Latest()["psma/site/" + std::to_string(3 - gone) + "/link"],
              gone == 1 ? "no round" : "answering");
  }
}

// A bad URL or an unreadable file stops korv-host at once: one line, status 2,
// and a credential never shows.
TEST(Mqtt, BadSettingsAreOneLineAndStatusTwo) {
  const std::string secret = "/tmp/korv-mqtt-secret";
  std::ofstream(secret) << "user-name-9\npass-word-9\n";
  const struct {
    std::vector<std::string> args;
    const char* names;
  } cases[] = {
      {{"--mqtt", "http://localhost"}, "unknown scheme"},
      {{"--mqtt", "mqtt://"}, "no host"},
      {{"--mqtt", "mqtt://localhost:99999"}, "bad port"},
      {{"--mqtt", "mqtt://localhost:0"}, "bad port"},
      {{"--mqtt", "mqtt://localhost:x"}, "bad port"},
      {{"--mqtt", "mqtts://localhost"}, "needs --mqtt-ca"},
      {{"--mqtt", "mqtts://localhost", "--mqtt-ca", "/no/such/ca.pem"}, "/no/such/ca.pem"},
      {{"--mqtt", "mqtt://localhost", "--mqtt-credentials", "/no/such/file"}, "/no/such/file"},
      {{"--mqtt", "mqtt://korv:pass-word-9@localhost:1883"}, "no credentials in the URL"},
      {{"--mqtt", "mqtt://korv:pass-word-9@localhost:x"}, "--mqtt mqtt://***@localhost:x: "},
      {{"--mqtt", "mqtt://localhost", "--mqtt-prefix", "$SYS/site"}, "begins with '$'"},
      {{"--mqtt", "mqtt://localhost", "--mqtt-prefix", "a//b"}, "holds an empty level"},
      {{"--mqtt", "mqtt://localhost", "--mqtt-prefix", "//"}, ": empty"},
      {{"--mqtt", "mqtt://localhost", "--mqtt-prefix", "/lead"}, "holds an empty level"},
      {{"--mqtt", "mqtt://localhost", "--mqtt-prefix", "a/+/b"}, "holds '+', '#' or NUL"},
      {{"--mqtt", "mqtt://localhost", "--mqtt-prefix", "a/#"}, "holds '+', '#' or NUL"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--plugin", PSMA_PLUGIN_PATH, "--db", "/nonexistent/korv.db"});
    const auto r = testing_support::RunProgram(KORV_HOST_PATH, args, 30s);
    EXPECT_EQ(r.status, 2) << c.names;
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.find("pass-word-9"), std::string::npos);
  }
  std::remove(secret.c_str());
}

// A credentials file written on another system: the carriage returns of its
// lines are no part of the user name or the password.
TEST(Mqtt, CredentialsFileLinesEndInLfOrCrLf) {
  const struct {
    const char* text;
    const char* password;
  } cases[] = {
      {"korv\npass-word\n", "pass-word"},
      {"korv\r\npass-word\r\n", "pass-word"},
      {"korv\r\npass-word", "pass-word"},
      {"korv\r\n", ""},
  };
  char path[] = "/tmp/korv-mqtt-credentials-XXXXXX";
  ::close(::mkstemp(path));
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    korv_host::MqttSettings settings;
    std::string error;
    ASSERT_TRUE(korv_host::ReadMqttCredentials(path, settings, error)) << error;
    EXPECT_EQ(settings.username, "korv") << c.text;
    EXPECT_EQ(settings.password, c.password) << c.text;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "\npass-word\n";
  korv_host::MqttSettings settings;
  std::string error;
  EXPECT_FALSE(korv_host::ReadMqttCredentials(path, settings, error));
  EXPECT_EQ(error, std::string("the MQTT credentials file ") + path +
                       " has no user name on its first line");
  std::remove(path);
}

// The broker's URL: its host, its port (the scheme's own by default) and
// whether it speaks TLS; a URL refused names why, and shows no credential.
// What korv-host's options leave to the output: MQTT 5 (3.1.1 when the
// broker refuses it), ten thousand messages waiting, back-off 1 s to 30 s.
TEST(Mqtt, WhatTheOptionsLeaveOutHasItsDefault) {
  const korv_host::MqttSettings settings;
  EXPECT_EQ(settings.protocol, 5);
  EXPECT_EQ(settings.queue_limit, 10000u);
  EXPECT_EQ(settings.reconnect_min_s, 1);
  EXPECT_EQ(settings.reconnect_max_s, 30);
}

TEST(Mqtt, UrlGivesHostPortAndTls) {
  const struct {
    const char* url;
    const char* host;  // nullptr: refused
    int port;
    bool tls;
    const char* error;  // what a refusal says after "--mqtt "
  } cases[] = {
      {"mqtt://broker", "broker", 1883, false, ""},
      {"mqtts://broker", "broker", 8883, true, ""},
      {"mqtts://broker:1884/", "broker", 1884, true, ""},
      {"mqtt://[::1]:1885", "::1", 1885, false, ""},
      {"mqtt://broker/site", nullptr, 0, false, "mqtt://broker/site: bad host"},
      {"mqtt://broker?x", nullptr, 0, false, "mqtt://broker?x: bad host"},
      {"mqtt://korv:p@ss@broker", nullptr, 0, false,
       "mqtt://***@broker: no credentials in the URL"},
      {"mqtt://[::1:1885", nullptr, 0, false, "mqtt://[::1:1885: no ']'"},
      {"mqtt://[::1]x:1885", nullptr, 0, false, "mqtt://[::1]x:1885: text after ']'"},
      {"mqtt://::1:1885", nullptr, 0, false, "mqtt://::1:1885: an IPv6 address goes in brackets"},
  };
  for (const auto& c : cases) {
    korv_host::MqttSettings settings;
    std::string error;
    ASSERT_EQ(korv_host::ParseMqttUrl(c.url, settings, error), c.host != nullptr) << c.url;
    if (c.host != nullptr) {
      EXPECT_EQ(settings.host, c.host) << c.url;
      EXPECT_EQ(settings.port, c.port) << c.url;
      EXPECT_EQ(settings.tls, c.tls) << c.url;
    } else {
      EXPECT_EQ(error.rfind(std::string("--mqtt ") + c.error, 0), 0u) << error;
    }
  }
}

// With no broker the queue keeps to its bound: values of one topic coalesce,
// the oldest value goes first, an alarm event only when nothing else is left.
// The alarm events left at the stop are told.
TEST(Mqtt, QueueKeepsItsBoundAndDropsValuesBeforeAlarmEvents) {
  korv::AlarmCheck raise;
  raise.device = 11;
  raise.device_type = "psma-ac";
  raise.key = "AC_4";
  raise.transition = korv::AlarmTransition::Raised;
  korv_host::ValuesEvent values;
  values.device = 11;
  values.type = "psma-ac";
  const struct {
    int value_rounds;  // rounds of 2 keys (+ source) each
    int alarms;        // raises and clears (each + its active set, which coalesces)
    std::size_t waiting;
    std::size_t dropped;
    int undelivered;  // alarm events told at the stop (one gave way to `offline` in a full queue)
  } cases[] = {
      // status + 3 values (one topic each, coalesced over the rounds)
      {5, 0, 4, 0, 0},
      // status + 3 values + 1 set + 4 events = 9 of 10
      {1, 4, 9, 0, 4},
      // full: the values and then the status and the set give way to events
      {1, 12, 10, 10, 9},
      // events only: the oldest events go
      {0, 14, 10, 11, 9},
  };
  for (const auto& c : cases) {
    const int port = korv_tools::FreeLoopbackPort();  // nothing listens there
    auto settings = Settings(port);
    settings.queue_limit = 10;
    Told told;
    told.Attach(settings);
    auto owned = std::make_unique<MqttOutput>(settings);
    MqttOutput& mqtt = *owned;
    std::string error;
    ASSERT_TRUE(mqtt.Start(error)) << error;
    for (int r = 0; r < c.value_rounds; ++r) {
      testing_support::SetFields(values, {{"ia", 1.0f * static_cast<float>(r)}, {"ib", 2.0f}});
      mqtt.OnValues(1, values);
    }
    for (int k = 0; k < c.alarms; ++k) {
      raise.transition =
          k % 2 == 0 ? korv::AlarmTransition::Raised : korv::AlarmTransition::Cleared;
      mqtt.OnAlarm(1, raise);
    }
    EXPECT_EQ(mqtt.Waiting(), c.waiting) << c.value_rounds << " " << c.alarms;
    EXPECT_EQ(mqtt.Dropped(), c.dropped) << c.value_rounds << " " << c.alarms;
    std::map<std::string, double> metrics;
    for (const auto& m : mqtt.Metrics()) metrics[m.name] = m.value;
    EXPECT_EQ(metrics["korv_mqtt_connected"], 0);
    EXPECT_EQ(metrics["korv_mqtt_queue_messages"], static_cast<double>(c.waiting));
    EXPECT_EQ(metrics["korv_mqtt_dropped_messages_total"], static_cast<double>(c.dropped));
    EXPECT_EQ(metrics["korv_mqtt_refused_messages_total"], 0) << "no broker refused any";
    owned.reset();
    const std::string stop = "<4>mqtt: " + std::to_string(c.undelivered) +
                             " events not delivered: the broker 127.0.0.1:" + std::to_string(port) +
                             " is away";
    EXPECT_EQ(told.Lines("not delivered"),
              c.undelivered > 0 ? std::vector<std::string>{stop} : std::vector<std::string>{});
  }
}

// A broker that takes one client's packets and acknowledges none of its
// publishes: what it was sent stays in flight. It answers CONNECT (MQTT 5)
// and PINGREQ, and keeps each PUBLISH's topic and payload.
class DeafBroker {
 public:
  DeafBroker() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), size);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~DeafBroker() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  std::vector<std::string> On(const std::string& topic) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> payloads;
    for (const auto& [t, payload] : published_) {
      if (t == topic) payloads.push_back(payload);
    }
    return payloads;
  }

 private:
  // Waits for `fd` to be readable, a tenth of a second at a time, until stopped.
  bool Readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }
  void Serve() {
    if (!Readable(listener_)) return;
    const int fd = ::accept(listener_, nullptr, nullptr);
    std::string in;
    char buf[4096];
    while (Readable(fd)) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      for (;;) {  // each whole packet: a type byte, a length of 1-4 bytes, the body
        std::size_t length = 0, at = 1;
        for (int shift = 0; at < in.size() && shift < 28; shift += 7) {
          length |= static_cast<std::size_t>(in[at] & 0x7F) << shift;
          if ((in[at++] & 0x80) == 0) break;
        }
        if (at >= in.size() || (in[at - 1] & 0x80) != 0 || in.size() < at + length) break;
        Take(fd, static_cast<unsigned char>(in[0]), in.substr(at, length));
        in.erase(0, at + length);
      }
    }
    ::close(fd);
  }
  void Take(int fd, unsigned char type, const std::string& body) {
    static constexpr char kConnack[] = {0x20, 0x03, 0x00, 0x00, 0x00};
    static constexpr char kPingresp[] = {static_cast<char>(0xD0), 0x00};
    if (type == 0x10) {
      EXPECT_EQ(::write(fd, kConnack, sizeof kConnack), 5);
    } else if (type == 0xC0) {
      EXPECT_EQ(::write(fd, kPingresp, sizeof kPingresp), 2);
    }
    if ((type & 0xF0) != 0x30 || body.size() < 2) return;
    // The topic, the packet id at QoS 1 or 2, the properties, the payload.
    const std::size_t topic_size =
        static_cast<unsigned char>(body[0]) << 8 | static_cast<unsigned char>(body[1]);
    std::size_t at = 2 + topic_size + ((type & 0x06) != 0 ? 2 : 0);
    if (at >= body.size()) return;
    const std::size_t properties = static_cast<unsigned char>(body[at]);  // short here
    at += 1 + properties;
    if (at > body.size()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    published_.emplace_back(body.substr(2, topic_size), body.substr(at));
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> published_;
};

// Alarm events the broker has not acknowledged: ten at most on the wire, and
// a full queue gives up one that has not gone out, never one in flight (the
// broker may have it; its PUBACK must find it).
TEST(Mqtt, AFullQueueKeepsTheEventsInFlight) {
  DeafBroker broker;
  auto settings = Settings(broker.port());
  settings.queue_limit = 12;
  MqttOutput mqtt(settings);
  std::string error;
  ASSERT_TRUE(mqtt.Start(error)) << error;
  ASSERT_TRUE(WaitFor([&] { return mqtt.Connected(); }));
  std::vector<std::string> events;
  const auto raise = [&](int k) {
    korv::AlarmCheck check;
    check.device = 11;
    check.device_type = "psma-ac";
    check.key = "AC_" + std::to_string(k);
    check.transition = korv::AlarmTransition::Raised;
    mqtt.OnAlarm(1, check);
    events.push_back(korv_host::AlarmJson(check));
  };
  for (int k = 0; k < 10; ++k) raise(k);
  ASSERT_TRUE(WaitFor([&] { return broker.On("psma/site/1/alarm").size() == 10; }, 10s));
  raise(10);
  // A link state wakes the publisher: it goes out, the eleventh event waits.
  mqtt.OnLinkState(1, {true, "answering"});
  ASSERT_TRUE(WaitFor([&] { return !broker.On("psma/site/1/link").empty(); }, 10s));
  for (int k = 11; k < 25; ++k) raise(k);
  std::this_thread::sleep_for(500ms);  // time for anything more to go out
  EXPECT_EQ(broker.On("psma/site/1/alarm"),
            std::vector<std::string>(events.begin(), events.begin() + 10));
  EXPECT_GE(mqtt.Dropped(), 13u);  // of the 15 late events, room for 2
}

// A broker that kept the active set of an earlier run (an alarm raised,
// korv-host stopped, the alarm cleared on the unit meanwhile) hears the set
// as it is after the unit's first round: here, with no alarm in round 1,
// empty.
TEST(Mqtt, TheFirstRoundReplacesAnActiveSetLeftFromAnEarlierRun) {
  Broker broker;
  START_BROKER(broker);
  korv::AlarmCheck raise;
  raise.device = 11;
  raise.device_type = "psma-ac";
  raise.key = "AC_4";
  raise.transition = korv::AlarmTransition::Raised;
  {
    MqttOutput earlier(Settings(broker.port()));
    std::string error;
    ASSERT_TRUE(earlier.Start(error)) << error;
    ASSERT_TRUE(WaitFor([&] { return earlier.Connected(); }));
    earlier.OnAlarm(1, raise);
    ASSERT_TRUE(earlier.Drain(10s));
  }
  char db[] = "/tmp/korv-mqtt-db-XXXXXX";
  ::close(::mkstemp(db));
  auto mqtt = std::make_shared<MqttOutput>(Settings(broker.port()));
  std::string error;
  ASSERT_TRUE(mqtt->Start(error)) << error;
  auto expected = std::make_shared<Expected>();
  RunSite(db, mqtt, expected, 1);
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((std::string(db) + suffix).c_str());
  ASSERT_TRUE(expected->alarms.empty());
  ASSERT_TRUE(mqtt->Drain(10s));
  Subscriber late(broker.port());
  ASSERT_TRUE(late.WaitSubscribed());
  EXPECT_TRUE(WaitFor([&] { return late.Latest().count("psma/site/1/link") > 0; }));
  EXPECT_EQ(late.Latest()["psma/site/1/alarms"], "[]");
}

// Prefixes that an escaping by replacement made one, and the same prefix on
// this machine and another, get ids of their own; the forms of a plain
// prefix stay.
TEST(Mqtt, IdsAreUniquePerPrefixAndMachine) {
  const std::pair<const char*, const char*> pairs[] = {
      {"site/a", "site_a"}, {"a-b", "a_b"}, {"a/b/c", "a/b_c"},   {"x y", "x_y"},
      {"-a", "_a"},         {"-5f", "_"},   {"\x01#", "\x12\x03"}};
  for (const auto& [a, b] : pairs) {
    EXPECT_NE(korv_host::MqttSiteId(a), korv_host::MqttSiteId(b)) << a << " " << b;
    EXPECT_NE(korv_host::MqttClientId(a), korv_host::MqttClientId(b)) << a << " " << b;
  }
  EXPECT_EQ(korv_host::MqttSiteId("psma/site"), "korv-host-psma_site");
  std::string machine;
  if (std::ifstream in("/etc/machine-id");
      in && std::getline(in, machine) && machine.size() >= 16) {
    EXPECT_EQ(korv_host::MqttClientId("psma/site"), "korv-host-psma_site-" + machine.substr(0, 16));
  }
}

// The discovery messages follow Home Assistant's current schema: the entity
// id suggested by default_entity_id (object_id is gone), the origin, the
// device's maker and version; two keys an escaping by replacement made one
// stay two; a key's quote and backslash stay text in an alarm's template.
TEST(Mqtt, DiscoveryFollowsTheCurrentSchema) {
  Broker broker;
  START_BROKER(broker);
  Subscriber subscriber(broker.port());
  ASSERT_TRUE(subscriber.WaitSubscribed());
  auto settings = Settings(broker.port());
  settings.discovery = true;
  MqttOutput mqtt(settings);
  std::string error;
  ASSERT_TRUE(mqtt.Start(error)) << error;
  korv_host::ValuesEvent v;
  v.device = 11;
  v.type = "psma-ac";
  testing_support::SetFields(v, {{"ia", 1.0f}, {"a b", 2.0f}, {"a_b", 3.0f}},
                             {{"ia", psma::ValueClass::kCurrent},
                              {"a b", psma::ValueClass::kCurrent},
                              {"a_b", psma::ValueClass::kCurrent}});
  mqtt.OnValues(1, v);
  korv::AlarmCheck raise;
  raise.device = 11;
  raise.device_type = "psma-ac";
  raise.key = "AC_4";
  raise.transition = korv::AlarmTransition::Raised;
  mqtt.OnAlarm(1, raise);
  raise.description = "module 2";  // the same key, another alarm of the host's
  mqtt.OnAlarm(1, raise);
  raise.description.clear();
  raise.key = "a'b\\c";
  raise.name = "odd key";
  mqtt.OnAlarm(1, raise);
  ASSERT_TRUE(WaitFor([&] { return mqtt.Connected(); }));
  ASSERT_TRUE(mqtt.Drain(10s));
  const std::string node = "homeassistant/sensor/korv-host-psma_site/";
  const std::string alarms = "homeassistant/binary_sensor/korv-host-psma_site/";
  const struct {
    std::string topic;
    const char* entity;
    const char* key_in_template;  // for an alarm
    const char* name;             // the entity's, as Home Assistant shows it
    const char* state_topic;
  } cases[] = {
      {node + "u1_psma-ac_11_ia/config", "sensor.psma_site_u1_psma_ac_11_ia", nullptr,
       "psma-ac 11 ia", "psma/site/1/psma-ac/11/ia"},
      {node + "u1_psma-ac_11_-612062/config", "sensor.psma_site_u1_psma_ac_11__612062", nullptr,
       "psma-ac 11 a b", "psma/site/1/psma-ac/11/a b"},
      {node + "u1_psma-ac_11_a_b/config", "sensor.psma_site_u1_psma_ac_11_a_b", nullptr,
       "psma-ac 11 a_b", "psma/site/1/psma-ac/11/a_b"},
      {alarms + "u1_psma-ac_11_AC_4_cbf29ce484222325_alarm/config",
       "binary_sensor.psma_site_u1_psma_ac_11_ac_4_cbf29ce484222325_alarm", "'AC_4'",
       "psma-ac 11 AC_4", "psma/site/1/alarms"},
      {alarms + "u1_psma-ac_11_AC_4_12620c30a9714aef_alarm/config",
       "binary_sensor.psma_site_u1_psma_ac_11_ac_4_12620c30a9714aef_alarm", "'AC_4'",
       "psma-ac 11 module 2", "psma/site/1/alarms"},
      {alarms + "u1_psma-ac_11_-6127625c63_cbf29ce484222325_alarm/config",
       "binary_sensor.psma_site_u1_psma_ac_11__6127625c63_cbf29ce484222325_alarm", "'a\\'b\\\\c'",
       "psma-ac 11 odd key", "psma/site/1/alarms"},
  };
  std::set<std::string> unique_ids;
  for (const auto& c : cases) {
    ASSERT_TRUE(WaitFor([&] { return subscriber.Latest().count(c.topic) > 0; })) << c.topic;
    Json::Value config;
    ASSERT_TRUE(Json::Reader().parse(subscriber.Latest()[c.topic], config)) << c.topic;
    EXPECT_EQ(config["default_entity_id"].asString(), c.entity);
    EXPECT_EQ(config["name"].asString(), c.name);
    EXPECT_EQ(config["state_topic"].asString(), c.state_topic);
    EXPECT_FALSE(config.isMember("object_id"));
    unique_ids.insert(config["unique_id"].asString());
    EXPECT_EQ(config["origin"]["name"].asString(), "korv-host");
    EXPECT_FALSE(config["origin"]["sw_version"].asString().empty());
    EXPECT_EQ(config["device"]["manufacturer"].asString(), "korv");
    EXPECT_FALSE(config["device"]["sw_version"].asString().empty());
    EXPECT_EQ(config["device"]["identifiers"][0].asString(), "korv-host-psma_site_unit_1");
    if (c.key_in_template != nullptr) {
      EXPECT_NE(config["value_template"].asString().find(std::string("selectattr('key', 'eq', ") +
                                                         c.key_in_template + ")"),
                std::string::npos)
          << config["value_template"].asString();
    }
  }
  EXPECT_EQ(unique_ids.size(), std::size(cases));
}

// What the broker refuses is told once, with its reason: the connection
// (wrong credentials, retried every second), or (MQTT 5) a publish.
TEST(Mqtt, ARefusalIsToldOnceWithTheBrokersReason) {
  // The machine's own tools (openssl, mosquitto_passwd) and a korv-host
  // read through /proc are not the board's: a native run covers them.
  if (std::string(PSMA_TEST_EMULATOR).size() > 0) GTEST_SKIP() << "under an emulator";
  const struct {
    const char* name;
    const char* conf;  // beside the broker's configuration, in its folder
    const char* prefix;
    const char* told;  // the line, after "<4>mqtt: the broker 127.0.0.1:<port> "
  } cases[] = {
      {"wrong password", "allow_anonymous false\npassword_file {dir}/passwd\n", "psma/site",
       "refused the connection: "},
      {"publish denied", "acl_file {dir}/acl\n", "denied/site",
       "refused a publish to denied/site/1/link: Not authorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Broker broker;
    const auto passwd = testing_support::RunProgram(
        "mosquitto_passwd", {"-c", "-b", broker.dir() + "/passwd", "korv", "right"});
    ASSERT_EQ(passwd.status, 0) << passwd.err;
    // Anyone reads; the site's status (its will) is all it may write.
    std::ofstream(broker.dir() + "/acl") << "pattern read #\npattern write denied/site/status\n";
    std::string conf = c.conf;
    conf.replace(conf.find("{dir}"), 5, broker.dir());
    broker.Configure(conf);
    START_BROKER(broker);
    auto settings = Settings(broker.port());
    settings.prefix = c.prefix;
    settings.username = "korv";
    settings.password = "wrong";
    Told told;
    told.Attach(settings);
    const auto lines = [&] { return told.Lines("<4>"); };  // a connection is no refusal
    MqttOutput mqtt(settings);
    std::string error;
    ASSERT_TRUE(mqtt.Start(error)) << error;
    mqtt.OnLinkState(1, {true, ""});
    mqtt.OnLinkState(1, {false, ""});
    ASSERT_TRUE(WaitFor([&] { return !lines().empty(); }, 10s));
    std::this_thread::sleep_for(2500ms);  // two more attempts, or another refusal
    ASSERT_EQ(lines().size(), 1u) << lines().back();
    const std::string broker_at =
        "<4>mqtt: the broker 127.0.0.1:" + std::to_string(broker.port()) + " ";
    EXPECT_EQ(lines()[0].rfind(broker_at + c.told, 0), 0u) << lines()[0];
    EXPECT_EQ(mqtt.Outage().empty(), std::string(c.name) != "wrong password");
    if (std::string(c.name) == "wrong password") {
      // Mended at the broker: korv-host, still trying, gets in.
      ASSERT_EQ(testing_support::RunProgram("mosquitto_passwd",
                                            {"-b", broker.dir() + "/passwd", "korv", "wrong"})
                    .status,
                0);
      broker.Stop();
      START_BROKER(broker);
      EXPECT_TRUE(WaitFor([&] { return mqtt.Connected(); }, 10s));
      EXPECT_EQ(mqtt.Outage(), "");
    }
  }
}

// mqtts:// against a broker whose certificate a certificate authority made by
// the test signed: the right CA connects, another is refused with one line,
// and so is a port that speaks no TLS at all, from the first attempt on.
TEST(Mqtt, MqttsConnectsWithTheRightCaOnly) {
  // The machine's own tools (openssl, mosquitto_passwd) and a korv-host
  // read through /proc are not the board's: a native run covers them.
  if (std::string(PSMA_TEST_EMULATOR).size() > 0) GTEST_SKIP() << "under an emulator";
  Broker broker;
  const std::string d = broker.dir();
  const auto ssl = [](const std::vector<std::string>& args) {
    const auto r = testing_support::RunProgram("openssl", args);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  for (const char* ca : {"ca", "other"}) {
    ssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         std::string("/CN=korv test ") + ca, "-keyout", d + "/" + ca + ".key", "-out",
         d + "/" + ca + ".pem"});
  }
  ssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
       d + "/server.key", "-out", d + "/server.csr"});
  std::ofstream(d + "/san.cnf") << "subjectAltName=IP:127.0.0.1\n";
  ssl({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
       "-CAcreateserial", "-days", "2", "-extfile", d + "/san.cnf", "-out", d + "/server.pem"});
  ::chmod((d + "/server.key").c_str(), 0644);  // mosquitto reads it as its own user
  broker.Configure("cafile " + d + "/ca.pem\ncertfile " + d + "/server.pem\nkeyfile " + d +
                   "/server.key\n");
  START_BROKER(broker);
  Broker plain;
  START_BROKER(plain);
  for (const char* ca : {"ca", "other", "plain"}) {
    SCOPED_TRACE(ca);
    const bool tls = std::string(ca) != "plain";
    auto settings = Settings(tls ? broker.port() : plain.port());
    settings.tls = true;
    settings.ca_file = d + "/" + (tls ? ca : "ca") + ".pem";
    Told lines;
    lines.Attach(settings);
    MqttOutput mqtt(settings);
    std::string error;
    ASSERT_TRUE(mqtt.Start(error)) << error;
    if (std::string(ca) == "ca") {
      EXPECT_TRUE(WaitFor([&] { return mqtt.Connected(); }, 10s));
      EXPECT_TRUE(mqtt.Drain(10s));
      continue;
    }
    EXPECT_TRUE(WaitFor([&] { return !lines.Lines().empty(); }, 10s));
    std::this_thread::sleep_for(2500ms);  // two more attempts
    const auto told = lines.Lines();
    ASSERT_EQ(told.size(), 1u) << told.back();
    if (tls) {
      EXPECT_EQ(told[0], "<4>mqtt: the broker 127.0.0.1:" + std::to_string(broker.port()) +
                             " (TLS): the broker's certificate does not verify against --mqtt-ca");
    } else {
      // The reason is OpenSSL's own words, which change with its version.
      const std::string head =
          "<4>mqtt: the broker 127.0.0.1:" + std::to_string(plain.port()) + " (TLS): OpenSSL Error";
      EXPECT_EQ(told[0].substr(0, head.size()), head) << told[0];
    }
    EXPECT_EQ("<4>" + mqtt.Outage(), told[0]);
    EXPECT_FALSE(mqtt.Connected());
  }
}

// The password read from the environment leaves it, the text included that
// /proc/<pid>/environ shows, while korv-host runs.
TEST(Mqtt, ThePasswordLeavesTheEnvironment) {
  // The machine's own tools (openssl, mosquitto_passwd) and a korv-host
  // read through /proc are not the board's: a native run covers them.
  if (std::string(PSMA_TEST_EMULATOR).size() > 0) GTEST_SKIP() << "under an emulator";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  char db[] = "/tmp/korv-mqtt-db-XXXXXX";
  ::close(::mkstemp(db));
  const std::string port = std::to_string(korv_tools::FreeLoopbackPort());  // no broker
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::setenv("KORV_MQTT_USERNAME", "korv", 1);
    ::setenv("KORV_MQTT_PASSWORD", "pass-word-7", 1);
    ::execl(KORV_HOST_PATH, KORV_HOST_PATH, "--rounds", "0", "--db", db, "--plugin",
            PSMA_PLUGIN_PATH, "--mqtt", ("mqtt://127.0.0.1:" + port).c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Its first line: the settings were read long before.
  pollfd fd{out[0], POLLIN, 0};
  char c = 0;
  ASSERT_EQ(::poll(&fd, 1, 30000), 1);
  ASSERT_EQ(::read(out[0], &c, 1), 1);
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  const std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((std::string(db) + suffix).c_str());
  EXPECT_NE(environ.find("KORV_MQTT_USERNAME=korv"), std::string::npos);
  EXPECT_EQ(environ.find("pass-word-7"), std::string::npos);
}

}  // namespace
