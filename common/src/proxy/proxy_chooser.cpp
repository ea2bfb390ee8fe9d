// Each request's proxy from the live sources, and the one line of the log
// that says which source decided. Kept apart from the registry's reader and
// the system's PAC evaluation, so that a test program can give its own
// settings in their place and still choose through here.
#include "nimbrel/common/environment.hpp"
#include "nimbrel/common/log.hpp"
#include "nimbrel/common/proxy.hpp"

namespace nimbrel::common {

std::string proxy_source_text(const ProxyDecision& decision,
                              const std::optional<InternetSettings>& settings) {
  using Source = ProxyDecision::Source;
  std::string auto_configuration;
  if (settings && settings->asks_for_auto_configuration()) {
    if (settings->auto_detect) auto_configuration = "automatic detection";
    if (!settings->auto_config_url.empty()) {
      if (!auto_configuration.empty()) auto_configuration += ", then ";
      auto_configuration += "the PAC file " + settings->auto_config_url;
    }
  }
  const std::string not_used =
      decision.auto_configuration_error.empty()
          ? std::string()
          : " (the proxy auto-configuration of Internet Settings, " + auto_configuration +
                ", could not be used: " + decision.auto_configuration_error + ")";
  switch (decision.source) {
    case Source::Environment:
      return "the environment's proxy variables decide";
    case Source::AutoConfiguration:
      return "the proxy auto-configuration of Internet Settings decides (" + auto_configuration +
             ")";
    case Source::InternetSettings:
      return "the proxy server of Internet Settings decides" + not_used;
    case Source::Direct:
      break;
  }
  return "no proxy is configured, requests go direct" + not_used;
}

ProxyDecision ProxyChooser::choose(std::string_view url) {
  const std::optional<InternetSettings> settings =
      sources_.internet_settings ? sources_.internet_settings() : std::nullopt;
  ProxyDecision decision = choose_proxy(url, sources_.variables, settings, sources_.auto_proxy);
  std::call_once(reported_, [&] {
    log::info(log::targets::kCommon, "Proxies: " + proxy_source_text(decision, settings));
  });
  return decision;
}

ProxyDecision choose_request_proxy(std::string_view url) {
  static ProxyChooser chooser(ProxyChooser::Sources{
      .variables = environment_value,
      .internet_settings = current_internet_settings,
      .auto_proxy = evaluate_auto_proxy,
  });
  return chooser.choose(url);
}

}  // namespace nimbrel::common
