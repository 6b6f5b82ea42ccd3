// What one child sweep costs the sampler: the wall time of run_command_in_children_blocking with
// N idle child processes connected, each answering with a real snapshot of itself (its threads'
// scheduler states from /proc; no Python threads, since there is no interpreter here).
//   sweep_bench [children] [sweeps]
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "ipc/protocol.h"
#include "performance/sampler.h"

using namespace kestrivan;
using namespace std::chrono;

int main(int argc, char** argv) {
  const int children = argc > 1 ? std::atoi(argv[1]) : 8;
  const int sweeps = argc > 2 ? std::atoi(argv[2]) : 2000;
  std::string pattern = (std::filesystem::temp_directory_path() / "kv-sweep-bench-XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path dir = pattern;

  // The children are forked before the parent has any thread, then wait for the socket.
  std::vector<pid_t> pids;
  for (int i = 0; i < children; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      while (!std::filesystem::exists(dir / ipc::MEMORY_SOCKET)) std::this_thread::sleep_for(1ms);
      auto [sender, receiver] = channel<TrackingCommandEnum>();
      auto sources = std::make_shared<performance::SamplerSources>(performance::SamplerSources::without_interpreter());
      ipc::run_ipc_child_here(ipc::ChildIpcOptions{
          dir, std::move(receiver), std::make_shared<std::atomic<bool>>(false),
          [sources] {
            performance::ProcessInfo info;
            return performance::current_process(info, *sources);
          },
          {}});
      ::_exit(0);
    }
    pids.push_back(pid);
  }

  auto [state_sender, state_receiver] = channel<TrackingCommandEnum>();
  auto manager = ipc::ChildProcessManager::start(dir, std::move(state_sender));
  if (!manager) return 2;
  while ((*manager)->connected_children() < static_cast<size_t>(children)) std::this_thread::sleep_for(1ms);

  std::vector<double> micros;
  size_t complete = 0;
  for (int i = 0; i < sweeps + 50; ++i) {
    const auto start = steady_clock::now();
    const auto answers = (*manager)->run_command_in_children_blocking();
    const double us = duration<double, std::micro>(steady_clock::now() - start).count();
    if (i < 50) continue;  // warm-up
    micros.push_back(us);
    if (answers.size() == static_cast<size_t>(children)) ++complete;
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))]; };
  std::printf("children %d, sweeps %d: per sweep median %.0f us, p90 %.0f us, max %.0f us; all answered in %.1f%%\n",
              children, sweeps, at(0.5), at(0.9), micros.back(), 100.0 * complete / micros.size());

  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
