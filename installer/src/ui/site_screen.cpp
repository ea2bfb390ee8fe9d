// Site authorization screen: its content and its messages.
#include <algorithm>

#include "configuration.hpp"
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

// Used as the polling interval when the device code answer carries none; an answer with an
// interval of 0 keeps the 0, since only an absent value falls back.
constexpr std::uint32_t kDefaultPollInterval = 5;

// Starts authorization of one site: the site is marked pending before the task runs, which hides
// its Authorize button and lets the instructions offer Open Browser. The task captures the site
// and client_id by value, so it does not read the screen's fields later, and its answer returns as
// DeviceCodeFetched.
Effect authorize(SiteFields& sites, const Context& context, const std::string& site) {
  sites.pending_sites.insert(site);
  return Effect::task([site, client_id = context.setup.client_id](const Services& services) {
    return Message(message::DeviceCodeFetched{
        site, services.start_device_code_authorization(site, client_id)});
  });
}

// Handles the device code answer. A failure clears the pending mark so Authorize comes back, and
// replaces any earlier error for that site. A success stores the code and, when one encodes, its
// QR image, then starts polling; the site stays pending until the polling answers in
// token_fetched.
Effect device_code_fetched(SiteFields& sites, const Context& context,
                           const message::DeviceCodeFetched& fetched) {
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
      [site, client_id = context.setup.client_id, device_code = response.device_code,
       interval = response.interval.value_or(kDefaultPollInterval)](const Services& services) {
        return Message(message::DeviceCodeAccessTokenFetched{
            site, services.poll_device_code_token(site, client_id, device_code, interval)});
      });
}

// Handles the polling answer. The pending mark is cleared first, whatever the outcome, so a failed
// poll or a missing address brings back the Authorize button while the stored instructions stay on
// screen. Only with a token and a readable listen address and port is the registration posted; its
// answer returns as NimbrelPosted.
Effect token_fetched(SiteFields& sites, const Context& context,
                     const message::DeviceCodeAccessTokenFetched& fetched) {
  const SetupFields& setup = context.setup;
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
  // Each body field falls back on its own: with a public address set but no public port, the body
  // carries the public address and the local port.
  return Effect::task([site, access_token = fetched.result->access_token,
                       body = std::move(body)](const Services& services) {
    return Message(
        message::NimbrelPosted{site, services.post_cloud_connect(site, access_token, body)});
  });
}

// Records the registration answer. On failure the error is stored and the device code and QR stay
// shown; on success they and any error are dropped and the site joins allowed_sites with the
// public key from the answer, which turns its button into Revoke and lets next move on.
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

// Asks the services to open the address; the outcome returns as BrowserOpened.
Effect open_browser(const std::string& address) {
  return Effect::call([address](const Services& services) -> Message {
    return message::BrowserOpened{services.open_browser(address)};
  });
}

// The browser error is one field for the whole screen, not per site; a later success clears an
// error left by any site's failed attempt.
void browser_opened(SiteFields& sites, const message::BrowserOpened& opened) {
  if (opened.result) {
    sites.browser_error.reset();
  } else {
    sites.browser_error = opened.result.error();
  }
}

// A failed save is the setup screen's to show; the service can still be
// managed, so the wizard moves on either way.
Step allowed_sites_saved(const message::AllowedSitesSaved& saved) {
  return {.next = service_screen::Entry{}, .saved = write_outcome(saved.result)};
}

// Exact, case-sensitive comparison of host names across the whole allowed list; an empty list
// gives false.
bool is_allowed(const SiteFields& sites, std::string_view site) {
  return std::ranges::any_of(sites.allowed_sites, [&](const common::AllowedSites& allowed) {
    return allowed.fqdn == site;
  });
}

// Builds one site's instructions: the verification address and user code as selectable text, an
// Open Browser button only while the site is still pending, and the QR image only when one was
// encoded for it.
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
std::optional<Element> listen_address_missing_line(const Context& context) {
  const std::optional<SaveFailure>& failure = context.setup.save_config_error;
  if (!failure || failure->cause != SaveFailure::Cause::ListenAddressMissing) return std::nullopt;
  // The failure's own text follows the fixed heading on a new line.
  return status_message("Failed to save config file\n" + failure->text, false);
}

}  // namespace

// Next is allowed only once at least one site is in allowed_sites, whether loaded from the
// configuration or registered here.
bool can_move_on(const SiteFields& sites) {
  return !sites.allowed_sites.empty();
}

// Replaces, rather than merges, the allowed list with the one from the loaded configuration.
void load(SiteFields& sites, const common::NimbrelConfig& config) {
  sites.allowed_sites = config.allowed_sites;
}

// Takes the site list from the entry; an empty list makes view show the loading text.
void enter(SiteFields& sites, Entry entry) {
  sites.sites = std::move(entry.sites);
}

// Next does nothing while no site is allowed. configuration yields nothing when the setup screen's
// address or port can't be read; the refusal then goes back as a saved failure with the
// ListenAddressMissing cause, which listen_address_missing_line shows on this screen. Otherwise
// the save runs as an effect and its answer, AllowedSitesSaved, moves the wizard on.
Step next(const SiteFields& sites, const Context& context) {
  if (!can_move_on(sites)) return {};
  std::optional<common::NimbrelConfig> config = configuration(context.setup, sites.allowed_sites);
  if (!config) {
    return {.saved = std::unexpected(SaveFailure{.cause = SaveFailure::Cause::ListenAddressMissing,
                                                 .text = std::string(kListenAddressMissing)})};
  }
  return {.effect = save_configuration<message::AllowedSitesSaved>(std::move(*config))};
}

Step update(SiteFields& sites, const Context& context, const message::Site& message) {
  // Wraps an effect in a Step with every other field left at its default, so only
  // AllowedSitesSaved below sets a next screen or a save outcome.
  const auto done = [](Effect effect = Effect::none()) {
    return Step{.effect = std::move(effect)};
  };
  // std::visit needs a handler for every alternative of message::Site, so a new message type
  // without one here fails to compile.
  return std::visit(
      Overloaded{
          [&](const message::AuthorizeSite& pressed) {
            return done(authorize(sites, context, pressed.site));
          },
          [&](const message::DeviceCodeFetched& fetched) {
            return done(device_code_fetched(sites, context, fetched));
          },
          [&](const message::DeviceCodeAccessTokenFetched& fetched) {
            return done(token_fetched(sites, context, fetched));
          },
          [&](const message::NimbrelPosted& posted) {
            registered(sites, posted);
            return done();
          },
          [&](const message::RevokeSite& revoked) {
            // Revoking only removes the site from the local list; no request is sent, and the
            // change reaches the configuration file through the save that next starts.
            std::erase_if(sites.allowed_sites, [&](const common::AllowedSites& allowed) {
              return allowed.fqdn == revoked.site;
            });
            return done();
          },
          [&](const message::OpenBrowser& pressed) { return done(open_browser(pressed.address)); },
          [&](const message::BrowserOpened& opened) {
            browser_opened(sites, opened);
            return done();
          },
          [](const message::AllowedSitesSaved& saved) { return allowed_sites_saved(saved); },
      },
      message);
}

// Lays out the screen: the refused-Next line first, then either a loading text or the heading and
// one keyed entry per site.
Element view(const SiteFields& sites, const Context& context) {
  Column content{.children = {}, .spacing = 16, .padding = {}};
  // A Next refused for a missing address stays on this screen and says why.
  if (auto error = listen_address_missing_line(context)) {
    content.children.push_back(keyed("save-error", std::move(*error)));
  }
  if (sites.sites.empty()) {
    content.children.emplace_back(Text{.content = "Loading sites..."});
    // A single child means no error line was added, so the loading text is returned alone instead
    // of inside a column.
    if (content.children.size() == 1) return std::move(content.children.front());
    return content;
  }
  content.children.emplace_back(
      Text{.content = "Setup each site that needs internal access", .size = 24});
  Column list{.children = {}, .spacing = 6, .padding = Padding::all(12)};
  // Keyed by host name: a site's widgets stay its own when sites come or go.
  for (const std::string& site : sites.sites) {
    list.children.push_back(keyed(site, site_element(sites, site)));
  }
  content.children.push_back(keyed("sites", std::move(list)));
  return content;
}

// Builds one site's entry. The header shows Revoke for an allowed site, Authorize for one neither
// allowed nor pending, and no button while a request or polling runs. Instructions appear whenever
// a device code is stored, which lasts until registration succeeds, and the site's last error is
// shown below them.
Element site_element(const SiteFields& sites, std::string_view name) {
  Row header{.children = {}, .spacing = 20, .padding = Padding::all(12)};
  header.children.emplace_back(Text{.content = std::string(name)});
  header.children.emplace_back(Space{.width = Length::Fill});
  if (is_allowed(sites, name)) {
    header.children.push_back(
        keyed("action", labeled_action_button("Revoke", message::RevokeSite{std::string(name)})));
  } else if (!sites.pending_sites.contains(name)) {
    header.children.push_back(keyed(
        "action", labeled_action_button("Authorize", message::AuthorizeSite{std::string(name)})));
  }

  Column element{.children = {}, .spacing = 12, .padding = {}};
  element.children.push_back(keyed("header", std::move(header)));
  if (auto code = sites.device_codes.find(name); code != sites.device_codes.end()) {
    element.children.push_back(keyed("instructions", instructions(sites, name, code->second)));
  }
  if (auto error = sites.site_errors.find(name); error != sites.site_errors.end()) {
    element.children.push_back(
        keyed("error", status_message("Failed with authorization flow\n" + error->second, false)));
  }
  return element;
}

}  // namespace nimbrel::installer::ui::site_screen
