#include "commands/run.h"

#include <fmt/format.h>

#include "commands/column_writer.h"
#include "commands/connect.h"
#include "commands/interrupt_signals.h"
#include "commands/root.h"
#include "daemon/daemon.h"
#include "proxy/proxy_settings.h"
#include "state/platform.h"

namespace brenvo::commands {

std::unique_ptr<cli::Command> newRunCmd() {
  auto run = std::make_unique<cli::Command>("run", "Start the daemon and serve every registered target");
  run->SetArgs(cli::ArgsRule::None());
  const std::int64_t* control_port =
      run->Flags().Int("control-port", 0, "Loopback port for the control API (default: an ephemeral port)");
  run->SetAction([control_port](cli::Command& command, const std::vector<std::string>&) {
    return cmdRun(command, *control_port);
  });
  return run;
}

Error cmdRun(cli::Command& command, std::int64_t controlPort) {
  // Any failure to reach a daemon means none runs; a broken state file is
  // reported by the daemon's own start.
  if (auto running = connect(); running) {
    return Error(fmt::format("a daemon is already running on 127.0.0.1:{}", running->Port()));
  }

  // The proxy is read once: a daemon's connections all follow the
  // environment it was started in.
  Result<proxy::ProxyChoice> outbound = proxy::ChooseProxy(state::platform::Getenv);
  if (!outbound) return outbound.error();
  for (const std::string& note : outbound->notes) command.Err() << note << "\n";
  command.Err() << std::flush;

  // Declared before the daemon so that it is released only after the daemon
  // is gone, on every way out.
  InterruptSignals signals;
  ColumnWriter table(command.Out());

  daemon::Options options;
  options.ControlPort = controlPort;
  options.Proxy.outbound = outbound->settings;
  options.Version = std::string(kVersion);
  options.Out = &table;
  options.Err = &command.Err();
  std::unique_ptr<daemon::Daemon> d = daemon::New(std::move(options));

  if (Error err = d->Start()) return err;
  if (Error err = table.Flush()) return err;
  if (d->List().empty()) {
    command.Err() << "no targets registered yet \u2014 add one with: brenvo-proxy add <hostname>\n" << std::flush;
  }

  signals.Wait();
  return d->Close();
}

}  // namespace brenvo::commands
