// Time from process start to the first painted frame, and peak memory, of
// nimbrel-installer and of a minimal Qt Widgets program showing an empty
// window of the same size, both on the offscreen platform, several runs
// each, taken in turns so that both see the same load on a shared machine,
// medians printed side by side. For reference it also measures the same
// minimal program with a label, a text input and a button: the empty window
// loads no font and lays out no text, which any window with text must. And
// the same program again, when it has first started OpenSSL's TLS client:
// the least any program does that asks a server over HTTPS before it shows
// a window with text, as the installer must.
//
// The installer's self-update runs before its window, as in the shipped
// program: it has a well-formed signing key and asks a release store on a
// loopback port nothing listens on, so the connection is refused at once
// and neither a name lookup nor a network timeout is measured.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Run {
  double first_frame_ms = 0;
  long peak_kib = 0;
  bool ok = false;
};

Run run_once(const char* program, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  for (const std::string& line : extra_env) env.push_back(line);
  std::vector<char*> envp;
  for (std::string& line : env) envp.push_back(line.data());
  envp.push_back(nullptr);

  int out[2];
  if (pipe(out) != 0) return {};
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    // Qt's warnings about the offscreen platform are noise here.
    const int null_device = open("/dev/null", O_WRONLY);
    if (null_device >= 0) dup2(null_device, STDERR_FILENO);
    close(out[0]);
    char* argv[] = {const_cast<char*>(program), nullptr};
    execve(program, argv, envp.data());
    _exit(127);
  }
  close(out[1]);
  Run run;
  std::string text;
  char buffer[256];
  ssize_t got = 0;
  while ((got = read(out[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
    if (!run.ok && text.find("first-frame\n") != std::string::npos) {
      run.first_frame_ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count();
      run.ok = true;
    }
  }
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  run.peak_kib = usage.ru_maxrss;
  run.ok = run.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

template <typename T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Summary {
  double ms;
  double mib;
};

struct Samples {
  std::vector<double> times;
  std::vector<long> peaks;

  void add(const char* name, const Run& run, int index) {
    if (!run.ok) {
      std::fprintf(stderr, "%s: run %d failed\n", name, index);
      std::exit(1);
    }
    times.push_back(run.first_frame_ms);
    peaks.push_back(run.peak_kib);
  }

  Summary print(const char* name) const {
    const Summary summary{median(times), static_cast<double>(median(peaks)) / 1024.0};
    std::printf("%-26s first frame %8.1f ms   peak memory %7.1f MiB   (median of %zu)\n", name,
                summary.ms, summary.mib, times.size());
    return summary;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("NO_COLOR", "1", 1);
  unsetenv("NIMBREL_LOG");

  char folder_template[] = "/tmp/nimbrel-startup-bench-XXXXXX";
  const char* product = mkdtemp(folder_template);
  if (product == nullptr) return 1;

  // A store that refuses at once, and a key of the right length (32 zero
  // bytes) so the self-update goes as far as asking it.
  const std::vector<std::string> installer_env = {
      std::string("NIMBREL_TEST_PRODUCT_DIR=") + product, "NIMBREL_TEST_FIRST_FRAME=close",
      "NIMBREL_TEST_RELEASE_STORE_URL=https://127.0.0.1:9",
      "NIMBREL_TEST_RELEASE_PUBLIC_KEY=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="};
  const char* peer_name = "minimal Qt Widgets window";
  const char* text_peer_name = "same, with 3 text widgets";
  const char* tls_peer_name = "same, after starting TLS";
  const char* installer_name = "nimbrel-installer";
  const std::vector<std::string> text_peer_env = {"NIMBREL_PEER_WITH_TEXT=1"};

  // One unmeasured run each so both start from warm file caches.
  run_once(NIMBREL_INSTALLER_TEST_BUILD, installer_env);
  run_once(NIMBREL_STARTUP_PEER, {});
  run_once(NIMBREL_STARTUP_PEER_TLS, text_peer_env);

  Samples peer_samples;
  Samples text_peer_samples;
  Samples tls_peer_samples;
  Samples installer_samples;
  for (int i = 0; i < runs; ++i) {
    peer_samples.add(peer_name, run_once(NIMBREL_STARTUP_PEER, {}), i);
    text_peer_samples.add(text_peer_name, run_once(NIMBREL_STARTUP_PEER, text_peer_env), i);
    tls_peer_samples.add(tls_peer_name, run_once(NIMBREL_STARTUP_PEER_TLS, text_peer_env), i);
    installer_samples.add(installer_name, run_once(NIMBREL_INSTALLER_TEST_BUILD, installer_env), i);
  }
  const Summary peer = peer_samples.print(peer_name);
  const Summary text_peer = text_peer_samples.print(text_peer_name);
  const Summary tls_peer = tls_peer_samples.print(tls_peer_name);
  const Summary installer = installer_samples.print(installer_name);
  std::printf(
      "installer / peer time: %.2fx (target <= 1.30x)   extra memory: %+.1f MiB (target <= 20 "
      "MiB)\n",
      installer.ms / peer.ms, installer.mib - peer.mib);
  // Not targets: how much of the gap any window with text has, and any such
  // window that first asks a server over HTTPS.
  std::printf(
      "for reference: text peer / peer time %.2fx, TLS peer / peer time %.2fx, installer / TLS "
      "peer time %.2fx\n",
      text_peer.ms / peer.ms, tls_peer.ms / peer.ms, installer.ms / tls_peer.ms);

  std::filesystem::remove_all(product);
  return 0;
}
