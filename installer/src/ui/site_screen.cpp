// Site authorization screen: its content and its messages.
#include <algorithm>

#include "nimbrel/installer/ui/common.hpp"
#include "nimbrel/installer/ui/overloaded.hpp"
#include "screens.hpp"

namespace nimbrel::installer::ui::site_screen {
namespace {

// An edit on the setup screen made after its Next (while a request or a
// polling still ran) can leave the listen address or port unreadable; the
// registration and the save then wait for them instead of sending or writing
// half a configuration.
constexpr std::string_view kListenAddressMissing =
    "The listen address and port must be entered on the setup screen first";

constexpr std::uint32_t kDefaultPollInterval = 5;

Effect authorize(Installer& state, const std::string& site) {
  state.site.pending_sites.insert(site);
  return Effect::task([site, client_id = state.setup.client_id](const Services& services) {
    return Message(message::DeviceCodeFetched{
        site, services.start_device_code_authorization(site, client_id)});
  });
}

Effect device_code_fetched(Installer& state, const message::DeviceCodeFetched& fetched) {
  SiteFields& sites = state.site;
  const std::string& site = fetched.site;
  if (!fetched.result) {
    sites.pending_sites.erase(site);
    sites.site_errors.insert_or_assign(site, fetched.result.error());
    return Effect::none();
  }
  const api_request::DeviceCodeAuthorizationResponse& response = *fetched.result;
  // Too long for any QR version: the address and code are still shown.
  if (response.verification_uri_complete) {
    if (auto code = encode_qr_code(*response.verification_uri_complete)) {
      sites.qr_codes.insert_or_assign(site, std::move(*code));
    }
  }
  sites.device_codes.insert_or_assign(site, response);
  return Effect::task(
      [site, client_id = state.setup.client_id, device_code = response.device_code,
       interval = response.interval.value_or(kDefaultPollInterval)](const Services& services) {
        return Message(message::DeviceCodeAccessTokenFetched{
            site, services.poll_device_code_token(site, client_id, device_code, interval)});
      });
}

Effect token_fetched(Installer& state, const message::DeviceCodeAccessTokenFetched& fetched) {
  SiteFields& sites = state.site;
  const SetupFields& setup = state.setup;
  const std::string& site = fetched.site;
  sites.pending_sites.erase(site);
  if (!fetched.result) {
    sites.site_errors.insert_or_assign(site, fetched.result.error());
    return Effect::none();
  }
  if (!setup.ip || !setup.port) {
    sites.site_errors.insert_or_assign(site, std::string(kListenAddressMissing));
    return Effect::none();
  }
  // Address and port are announced each from its own public field.
  api_request::PostCloudConnectRequestBody body{
      .displayName = setup.display_name,
      .hostAddress = setup.public_ip.value_or(*setup.ip),
      .hostPort = setup.public_port.value_or(*setup.port),
  };
  return Effect::task([site, access_token = fetched.result->access_token,
                       body = std::move(body)](const Services& services) {
    return Message(
        message::NimbrelPosted{site, services.post_cloud_connect(site, access_token, body)});
  });
}

void registered(SiteFields& sites, const message::NimbrelPosted& posted) {
  const std::string& site = posted.site;
  if (!posted.result) {
    sites.site_errors.insert_or_assign(site, posted.result.error());
    return;
  }
  sites.site_errors.erase(site);
  sites.qr_codes.erase(site);
  sites.device_codes.erase(site);
  sites.allowed_sites.push_back(
      common::AllowedSites{.fqdn = site, .public_key = posted.result->publicKey});
}

Effect open_browser(const std::string& address) {
  return Effect::call([address](const Services& services) -> Message {
    return message::BrowserOpened{services.open_browser(address)};
  });
}

void browser_opened(SiteFields& sites, const message::BrowserOpened& opened) {
  if (opened.result) {
    sites.browser_error.reset();
  } else {
    sites.browser_error = opened.result.error();
  }
}

Effect allowed_sites_saved(Installer& state, const message::AllowedSitesSaved& saved) {
  // A failed save is shown on the setup screen; the service can still be
  // managed, so the wizard moves on.
  if (saved.result) {
    state.setup.save_config_error.reset();
  } else {
    state.setup.save_config_error = saved.result.error();
  }
  state.screen = Screen::ServiceManagement;
  return service_screen::enter(state);
}

bool is_allowed(const SiteFields& sites, std::string_view site) {
  return std::ranges::any_of(sites.allowed_sites, [&](const common::AllowedSites& allowed) {
    return allowed.fqdn == site;
  });
}

Element instructions(const SiteFields& sites, std::string_view site,
                     const api_request::DeviceCodeAuthorizationResponse& response) {
  Column lines{.children = {}, .spacing = 0, .padding = {}};
  lines.children.emplace_back(
      Text{.content = "Using a browser on this device or another visit", .size = 16});
  lines.children.emplace_back(selectable_text(response.verification_uri));
  lines.children.emplace_back(Text{.content = "and enter the code"});
  lines.children.emplace_back(selectable_text(response.user_code));

  Row row{.children = {}, .spacing = 0, .padding = Padding::all(12)};
  row.children.emplace_back(std::move(lines));
  row.children.emplace_back(Space{.width = Length::Fill});
  if (sites.pending_sites.contains(site)) {
    row.children.push_back(keyed(
        "open-browser",
        labeled_action_button("Open Browser", message::OpenBrowser{response.verification_uri})));
  }

  Column block{.children = {}, .spacing = 16, .padding = {}};
  block.children.push_back(keyed("codes", std::move(row)));
  if (auto qr = sites.qr_codes.find(site); qr != sites.qr_codes.end()) {
    block.children.push_back(keyed("qr", QrCode{.code = qr->second, .cell_size = 4}));
  }
  return block;
}

// The site screen's own refusal of Next: the setup screen's ordinary save
// failures are that screen's to show.
std::optional<Element> listen_address_missing_line(const SetupFields& setup) {
  if (setup.save_config_error != kListenAddressMissing) return std::nullopt;
  return status_message("Failed to save config file\n" + *setup.save_config_error, false);
}

}  // namespace

Effect next(Installer& state) {
  if (state.site.allowed_sites.empty()) return Effect::none();
  std::optional<common::NimbrelConfig> config = state.config();
  if (!config) {
    state.setup.save_config_error = std::string(kListenAddressMissing);
    return Effect::none();
  }
  return Effect::call([config = std::move(*config)](const Services& services) -> Message {
    auto saved = services.write_to_config_file(config);
    if (!saved) return message::AllowedSitesSaved{std::unexpected(saved.error().display())};
    return message::AllowedSitesSaved{};
  });
}

Effect update(Installer& state, const message::Site& message) {
  SiteFields& sites = state.site;
  return std::visit(
      Overloaded{
          [&](const message::AuthorizeSite& pressed) { return authorize(state, pressed.site); },
          [&](const message::DeviceCodeFetched& fetched) {
            return device_code_fetched(state, fetched);
          },
          [&](const message::DeviceCodeAccessTokenFetched& fetched) {
            return token_fetched(state, fetched);
          },
          [&](const message::NimbrelPosted& posted) {
            registered(sites, posted);
            return Effect::none();
          },
          [&](const message::RevokeSite& revoked) {
            std::erase_if(sites.allowed_sites, [&](const common::AllowedSites& allowed) {
              return allowed.fqdn == revoked.site;
            });
            return Effect::none();
          },
          [](const message::OpenBrowser& pressed) { return open_browser(pressed.address); },
          [&](const message::BrowserOpened& opened) {
            browser_opened(sites, opened);
            return Effect::none();
          },
          [&](const message::AllowedSitesSaved& saved) {
            return allowed_sites_saved(state, saved);
          },
      },
      message);
}

Element view(const Installer& state) {
  const SiteFields& sites = state.site;
  Column content{.children = {}, .spacing = 16, .padding = {}};
  // A Next refused for a missing address stays on this screen and says why.
  if (auto error = listen_address_missing_line(state.setup)) {
    content.children.push_back(keyed("save-error", std::move(*error)));
  }
  if (sites.sites.empty()) {
    content.children.emplace_back(Text{.content = "Loading sites..."});
    if (content.children.size() == 1) return std::move(content.children.front());
    return content;
  }
  content.children.emplace_back(
      Text{.content = "Setup each site that needs internal access", .size = 24});
  Column list{.children = {}, .spacing = 6, .padding = Padding::all(12)};
  // Keyed by host name: a site's widgets stay its own when sites come or go.
  for (const std::string& site : sites.sites) {
    list.children.push_back(keyed(site, state.get_site_element(site)));
  }
  content.children.push_back(keyed("sites", std::move(list)));
  return content;
}

}  // namespace nimbrel::installer::ui::site_screen

namespace nimbrel::installer::ui {

Element Installer::get_site_element(std::string_view name) const {
  Row header{.children = {}, .spacing = 20, .padding = Padding::all(12)};
  header.children.emplace_back(Text{.content = std::string(name)});
  header.children.emplace_back(Space{.width = Length::Fill});
  if (site_screen::is_allowed(site, name)) {
    header.children.push_back(
        keyed("action", labeled_action_button("Revoke", message::RevokeSite{std::string(name)})));
  } else if (!site.pending_sites.contains(name)) {
    header.children.push_back(keyed(
        "action", labeled_action_button("Authorize", message::AuthorizeSite{std::string(name)})));
  }

  Column element{.children = {}, .spacing = 12, .padding = {}};
  element.children.push_back(keyed("header", std::move(header)));
  if (auto code = site.device_codes.find(name); code != site.device_codes.end()) {
    element.children.push_back(
        keyed("instructions", site_screen::instructions(site, name, code->second)));
  }
  if (auto error = site.site_errors.find(name); error != site.site_errors.end()) {
    element.children.push_back(
        keyed("error", status_message("Failed with authorization flow\n" + error->second, false)));
  }
  return element;
}

}  // namespace nimbrel::installer::ui
