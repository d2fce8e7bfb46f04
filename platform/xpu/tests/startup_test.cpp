// The start-up of the xpu device with each setting, as a process meets it: startup_probe run in
// a child whose environment holds the setting (and no other HOSTXPU_ variable). A setting that
// fails is not silent for a C++ program: its first launch's queue lookup throws its error. A
// variable set to the empty string is as if it were unset.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <hostsycl/host.hpp>

extern char** environ;

namespace {

// A child running startup_probe: its process and the read end of its output.
struct probe {
  pid_t pid = -1;
  int out = -1;
};

// Starts startup_probe with this process's environment, less every HOSTXPU_ variable, plus
// `settings`.
probe start_probe(const std::vector<std::pair<std::string, std::string>>& settings) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("HOSTXPU_", 0) != 0) env.emplace_back(*e);
  }
  for (const auto& [name, value] : settings) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  // Both ends close in every child but this one, where the write end becomes its output.
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char path[] = HOSTXPU_STARTUP_PROBE;
  char* argv[] = {path, nullptr};
  probe p;
  if (posix_spawn(&p.pid, path, &actions, nullptr, argv, envp.data()) != 0) p.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  p.out = out[0];
  return p;
}

// The output of a probe; "exit N" is appended unless it exits with 0.
std::string finish_probe(const probe& p) {
  if (p.pid < 0) {
    if (p.out >= 0) close(p.out);
    return "the probe did not start";
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(p.out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(p.out);
  int status = 0;
  waitpid(p.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "exit " + std::to_string(status);
  return text;
}

TEST(StartUp, EachSettingAsAProcessMeetsIt) {
  const hostsycl::isa_features cpu = hostsycl::cpu_isa_features();
  const std::string widest = hostsycl::isa_name(hostsycl::isas_of(cpu).back());
  // The baseline engine, the first of the engine list, which every CPU that runs this test runs.
  const std::string baseline = hostsycl::isa_name(hostsycl::build_isas().front());
  const std::string a770 = "[Intel(R) Arc(TM) A770 Graphics, 8, 22176]";
  const std::string two = "devices: " + a770 + " " + a770 + "\n";
  auto started = [&](const std::string& devices, const char* kernels, const std::string& isa) {
    return "startup: \nqueue: ok\n" + devices + "kernels: " + kernels + "\nisa: " + isa + "\n";
  };
  // A setting that failed: its error at start-up and at the first launch; the devices as they
  // were before any setting.
  auto failed = [&](const std::string& error) {
    return "startup: " + error + "\nqueue: " + error + "\n" + two;
  };
  const std::string no_list =
      "HOSTXPU_DEVICES must be a JSON list of 1 to 16 device records, got an empty list";
  struct row {
    std::vector<std::pair<std::string, std::string>> settings;
    std::string want;
  };
  const row rows[] = {
      {{}, started(two, "fast", widest)},
      {{{"HOSTXPU_DEVICES", ""}}, started(two, "fast", widest)},
      {{{"HOSTXPU_KERNELS", ""}}, started(two, "fast", widest)},
      {{{"HOSTXPU_ISA", ""}}, started(two, "fast", widest)},
      {{{"HOSTXPU_DEVICES", ""}, {"HOSTXPU_KERNELS", ""}, {"HOSTXPU_ISA", ""}},
       started(two, "fast", widest)},
      {{{"HOSTXPU_DEVICES", R"([{"name": "Intel(R) UHD Graphics 770", "device_id": 18048}])"}},
       started("devices: [Intel(R) UHD Graphics 770, 8, 18048]\n", "fast", widest)},
      {{{"HOSTXPU_KERNELS", "esimd"}, {"HOSTXPU_ISA", baseline}}, started(two, "esimd", baseline)},
      {{{"HOSTXPU_DEVICES", "[]"}}, failed(no_list)},
      {{{"HOSTXPU_KERNELS", "gpu"}},
       failed(R"(HOSTXPU_KERNELS must be "fast" or "esimd", got "gpu")")},
      {{{"HOSTXPU_ISA", "sse"}}, failed(hostsycl::select_isa("sse", cpu).error)},
      // The first setting that fails is the one reported: the devices come first.
      {{{"HOSTXPU_KERNELS", "gpu"}, {"HOSTXPU_DEVICES", "[]"}}, failed(no_list)},
      // A failed setting after an applied one: the devices stay as they were set.
      {{{"HOSTXPU_DEVICES", R"([{"device_id": 7}])"}, {"HOSTXPU_KERNELS", " fast"}},
       "startup: HOSTXPU_KERNELS must be \"fast\" or \"esimd\", got \" fast\"\nqueue: "
       "HOSTXPU_KERNELS must be \"fast\" or \"esimd\", got \" fast\"\ndevices: [Intel(R) Arc(TM) "
       "A770 Graphics, 8, 7]\n"},
  };
  std::vector<row> all(std::begin(rows), std::end(rows));
  // Each engine this CPU runs, by its name.
  for (hostsycl::isa e : hostsycl::isas_of(cpu)) {
    all.push_back(
        {{{"HOSTXPU_ISA", hostsycl::isa_name(e)}}, started(two, "fast", hostsycl::isa_name(e))});
  }
  // The children run side by side.
  std::vector<probe> probes;
  for (const row& r : all) probes.push_back(start_probe(r.settings));
  for (std::size_t i = 0; i < probes.size(); ++i) {
    std::string what;
    for (const auto& [name, value] : all[i].settings) what += name + "='" + value + "' ";
    EXPECT_EQ(finish_probe(probes[i]), all[i].want) << what;
  }
}

}  // namespace
