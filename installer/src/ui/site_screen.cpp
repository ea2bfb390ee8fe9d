// Site authorization screen: its content and its messages.
#include <algorithm>
#include <type_traits>

#include "nimbrel/installer/ui/common.hpp"
#include "screens.hpp"

namespace nimbrel::installer::ui {
namespace {

// An edit on the setup screen made after its Next (while a request or a
// polling still ran) can leave the listen address or port unreadable; the
// registration and the save then wait for them instead of sending or writing
// half a configuration.
constexpr std::string_view kListenAddressMissing =
    "The listen address and port must be entered on the setup screen first";

constexpr std::uint32_t kDefaultPollInterval = 5;

Command authorize(Installer& state, const std::string& site) {
  state.pending_sites.insert(site);
  return Command::task([services = state.services, site, client_id = state.client_id] {
    return Message(message::DeviceCodeFetched{
        site, services->start_device_code_authorization(site, client_id)});
  });
}

Command device_code_fetched(Installer& state, const message::DeviceCodeFetched& fetched) {
  const std::string& site = fetched.site;
  if (!fetched.result) {
    state.pending_sites.erase(site);
    state.site_errors.insert_or_assign(site, fetched.result.error());
    return Command::none();
  }
  const api_request::DeviceCodeAuthorizationResponse& response = *fetched.result;
  // Too long for any QR version: the address and code are still shown.
  if (response.verification_uri_complete) {
    if (auto code = encode_qr_code(*response.verification_uri_complete)) {
      state.qr_codes.insert_or_assign(site, std::move(*code));
    }
  }
  state.device_codes.insert_or_assign(site, response);
  return Command::task([services = state.services, site, client_id = state.client_id,
                        device_code = response.device_code,
                        interval = response.interval.value_or(kDefaultPollInterval)] {
    return Message(message::DeviceCodeAccessTokenFetched{
        site, services->poll_device_code_token(site, client_id, device_code, interval)});
  });
}

Command token_fetched(Installer& state, const message::DeviceCodeAccessTokenFetched& fetched) {
  const std::string& site = fetched.site;
  state.pending_sites.erase(site);
  if (!fetched.result) {
    state.site_errors.insert_or_assign(site, fetched.result.error());
    return Command::none();
  }
  if (!state.ip || !state.port) {
    state.site_errors.insert_or_assign(site, std::string(kListenAddressMissing));
    return Command::none();
  }
  // Address and port are announced each from its own public field.
  api_request::PostCloudConnectRequestBody body{
      .displayName = state.display_name,
      .hostAddress = state.public_ip.value_or(*state.ip),
      .hostPort = state.public_port.value_or(*state.port),
  };
  return Command::task([services = state.services, site,
                        access_token = fetched.result->access_token, body = std::move(body)] {
    return Message(
        message::NimbrelPosted{site, services->post_cloud_connect(site, access_token, body)});
  });
}

void registered(Installer& state, const message::NimbrelPosted& posted) {
  const std::string& site = posted.site;
  if (!posted.result) {
    state.site_errors.insert_or_assign(site, posted.result.error());
    return;
  }
  state.site_errors.erase(site);
  state.qr_codes.erase(site);
  state.device_codes.erase(site);
  state.allowed_sites.push_back(
      common::AllowedSites{.fqdn = site, .public_key = posted.result->publicKey});
}

void open_browser(Installer& state, const std::string& address) {
  auto opened = state.services->open_browser(address);
  if (opened) {
    state.browser_error.reset();
  } else {
    state.browser_error = std::move(opened.error());
  }
}

Command next(Installer& state) {
  if (state.allowed_sites.empty()) return Command::none();
  if (!state.ip || !state.port) {
    state.save_config_error = std::string(kListenAddressMissing);
    return Command::none();
  }
  const common::NimbrelConfig config{.client_id = state.client_id,
                                     .display_name = state.display_name,
                                     .port = *state.port,
                                     .ip = *state.ip,
                                     .allowed_sites = state.allowed_sites};
  // A failed save is shown on the setup screen; the service can still be
  // managed, so the wizard moves on.
  if (auto saved = state.services->write_to_config_file(config); !saved) {
    state.save_config_error = saved.error().display();
  } else {
    state.save_config_error.reset();
  }
  state.screen = Screen::ServiceManagement;
  return enter_service_screen(state);
}

bool is_allowed(const Installer& state, std::string_view site) {
  return std::ranges::any_of(state.allowed_sites, [&](const common::AllowedSites& allowed) {
    return allowed.fqdn == site;
  });
}

Element instructions(const Installer& state, std::string_view site,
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
  if (state.pending_sites.contains(site)) {
    row.children.emplace_back(
        labeled_action_button("Open Browser", message::OpenBrowser{response.verification_uri}));
  }

  Column block{.children = {}, .spacing = 16, .padding = {}};
  block.children.emplace_back(std::move(row));
  if (auto qr = state.qr_codes.find(site); qr != state.qr_codes.end()) {
    block.children.emplace_back(QrCode{.code = qr->second, .cell_size = 4});
  }
  return block;
}

std::optional<Element> save_error_line(const Installer& state) {
  if (!state.save_config_error) return std::nullopt;
  return status_message("Failed to save config file\n" + *state.save_config_error, false);
}

}  // namespace

Element Installer::get_site_element(std::string_view site) const {
  Row header{.children = {}, .spacing = 20, .padding = Padding::all(12)};
  header.children.emplace_back(Text{.content = std::string(site)});
  header.children.emplace_back(Space{.width = Length::Fill});
  if (is_allowed(*this, site)) {
    header.children.emplace_back(
        labeled_action_button("Revoke", message::RevokeSite{std::string(site)}));
  } else if (!pending_sites.contains(site)) {
    header.children.emplace_back(
        labeled_action_button("Authorize", message::AuthorizeSite{std::string(site)}));
  }

  Column element{.children = {}, .spacing = 12, .padding = {}};
  element.children.emplace_back(std::move(header));
  if (auto code = device_codes.find(site); code != device_codes.end()) {
    element.children.push_back(instructions(*this, site, code->second));
  }
  if (auto error = site_errors.find(site); error != site_errors.end()) {
    element.children.emplace_back(
        status_message("Failed with authorization flow\n" + error->second, false));
  }
  return element;
}

Command update_site(Installer& state, const Message& message) {
  return std::visit(
      [&](const auto& payload) -> Command {
        using T = std::decay_t<decltype(payload)>;
        Command command = Command::none();
        if constexpr (std::is_same_v<T, message::AuthorizeSite>) {
          command = authorize(state, payload.site);
        } else if constexpr (std::is_same_v<T, message::DeviceCodeFetched>) {
          command = device_code_fetched(state, payload);
        } else if constexpr (std::is_same_v<T, message::DeviceCodeAccessTokenFetched>) {
          command = token_fetched(state, payload);
        } else if constexpr (std::is_same_v<T, message::NimbrelPosted>) {
          registered(state, payload);
        } else if constexpr (std::is_same_v<T, message::RevokeSite>) {
          std::erase_if(state.allowed_sites, [&](const common::AllowedSites& allowed) {
            return allowed.fqdn == payload.site;
          });
        } else if constexpr (std::is_same_v<T, message::OpenBrowser>) {
          open_browser(state, payload.address);
        } else if constexpr (std::is_same_v<T, message::Next>) {
          command = next(state);
        }
        return command;
      },
      message);
}

Element view_site(const Installer& state) {
  Column content{.children = {}, .spacing = 16, .padding = {}};
  // Shown here as well because a Next refused for a missing address stays
  // on this screen.
  if (auto error = save_error_line(state)) content.children.push_back(std::move(*error));
  if (state.sites.empty()) {
    content.children.emplace_back(Text{.content = "Loading sites..."});
    if (content.children.size() == 1) return std::move(content.children.front());
    return content;
  }
  content.children.emplace_back(
      Text{.content = "Setup each site that needs internal access", .size = 24});
  Column list{.children = {}, .spacing = 6, .padding = Padding::all(12)};
  for (const std::string& site : state.sites) list.children.push_back(state.get_site_element(site));
  content.children.emplace_back(std::move(list));
  return content;
}

}  // namespace nimbrel::installer::ui
