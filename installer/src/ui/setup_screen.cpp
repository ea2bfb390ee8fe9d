// Setup information screen: its content and its messages.
#include "configuration.hpp"
#include "nimbrel/installer/ui/common.hpp"
#include "nimbrel/installer/ui/input_readers.hpp"
#include "nimbrel/installer/ui/overloaded.hpp"
#include "screens.hpp"

namespace nimbrel::installer::ui::setup_screen {
namespace {

void read_client_id(SetupFields& setup, const std::string& text) {
  // A longer text is refused outright: the input keeps showing the last
  // accepted one.
  if (text.size() > kClientIdLength) return;
  // Only a text of exactly kClientIdLength is parsed. A shorter one is marked not valid but keeps
  // its last parse error, which the indicator shows only at full length.
  if (text.size() == kClientIdLength) {
    auto uuid = read_uuid(text);
    setup.client_id_valid = uuid.has_value();
    setup.client_id_error =
        uuid ? std::nullopt : std::optional<std::string>(std::move(uuid.error()));
  } else {
    setup.client_id_valid = false;
  }
  setup.client_id = text;
}

// The raw text is kept whatever it parses to, so the input shows what was typed. Value and error
// are set in turn: a parse sets the value and clears the error, a failure does the reverse.
void read_address(const std::string& text, std::string& input, std::optional<common::IpAddr>& value,
                  std::optional<std::string>& error) {
  input = text;
  auto address = common::IpAddr::parse(input);
  if (address) {
    value = *address;
    error.reset();
  } else {
    value.reset();
    error = std::move(address.error());
  }
}

// Same shape as read_address with read_port doing the check; it serves both the listening and the
// public port.
void read_port_input(const std::string& text, std::string& input,
                     std::optional<std::uint16_t>& value, std::optional<std::string>& error) {
  input = text;
  auto port = read_port(input);
  if (port) {
    value = *port;
    error.reset();
  } else {
    value.reset();
    error = std::move(port.error());
  }
}

// The save of Next, once the address is known to be free.
Effect save(const SetupFields& setup, const Context& context) {
  // configuration combines the inputs with the sites from the context; when it yields nothing,
  // Next ends here with no effect and no message.
  std::optional<common::NimbrelConfig> config = configuration(setup, context.allowed_sites);
  if (!config) return Effect::none();
  return save_configuration<message::SetupSaved>(std::move(*config));
}

Effect bind_tested(SetupFields& setup, const Context& context, const message::BindTested& tested) {
  if (!tested.result) {
    // Nothing is saved and no request is sent.
    setup.bind_error = tested.result.error();
    return Effect::none();
  }
  // A passed test clears an earlier bind error before the save is started.
  setup.bind_error.reset();
  return save(setup, context);
}

Effect saved(SetupFields& setup, const message::SetupSaved& saved) {
  // The outcome is recorded either way, so the status line shows or clears the save error; only a
  // successful save starts the fetch.
  record_save(setup, write_outcome(saved.result));
  if (!saved.result) return Effect::none();
  // fetching_sites keeps "Fetching sites..." on screen until sites_fetched clears it. The client
  // id is copied into the task, so edits made during the fetch do not change the request.
  setup.fetching_sites = true;
  return Effect::task([client_id = setup.client_id](const Services& services) -> Message {
    return message::SitesFetched{services.fetch_sites(client_id)};
  });
}

// A list moves the wizard on to the site screen whatever screen is shown.
Step sites_fetched(SetupFields& setup, const message::SitesFetched& fetched) {
  // The flag drops on both outcomes. A failure returns an empty Step and the wizard stays; a list
  // goes into next, which the frame's apply turns into a move to the screen after setup.
  setup.fetching_sites = false;
  if (!fetched.result) {
    setup.fetch_sites_error = fetched.result.error();
    return {};
  }
  setup.fetch_sites_error.reset();
  return {.next = site_screen::Entry{.sites = *fetched.result}};
}

// At most one line, by priority: save error, bind error, fetch in progress, fetch error. While
// save_config_error is set, "Fetching sites..." is not shown even if a fetch runs.
std::optional<Element> status_line(const SetupFields& setup) {
  if (setup.save_config_error) {
    return status_message("Failed to save config file\n" + setup.save_config_error->text, false);
  }
  if (setup.bind_error) {
    return status_message("Unable to bind to the provided IP and port\n" + *setup.bind_error,
                          false);
  }
  if (setup.fetching_sites) return Text{.content = "Fetching sites...", .announce = true};
  if (setup.fetch_sites_error) {
    return status_message("Unable to fetch sites\n" + *setup.fetch_sites_error, false);
  }
  return std::nullopt;
}

// Enter submits Next only if can_move_on held when the view was built; otherwise on_submit stays
// empty and Enter sends nothing. Changed wraps the input's full text as this field's message.
template <typename Changed>
TextInput input(const SetupFields& setup, std::string placeholder, std::string value) {
  std::optional<Message> submit;
  if (can_move_on(setup)) submit = message::Next{};
  return TextInput{.placeholder = std::move(placeholder),
                   .value = std::move(value),
                   .on_input = [](std::string text) -> Message { return Changed{std::move(text)}; },
                   .on_submit = std::move(submit),
                   .padding = kDefaultTextInputPadding};
}

// An input with the line under it, keyed as the input's field.
Element group(std::string key, TextInput field, std::optional<Element> indicator) {
  Column column{.children = {}, .spacing = 6, .padding = {}};
  column.children.push_back(keyed("input", std::move(field)));
  // With nothing to show, the column holds the input alone.
  if (indicator) column.children.push_back(keyed("indicator", std::move(*indicator)));
  return keyed(std::move(key), std::move(column));
}

std::optional<Element> client_id_indicator(const SetupFields& setup) {
  // Below full length a counter is shown: 12 characters give "12/36". At full length the result of
  // the last parse is shown.
  if (setup.client_id.size() != kClientIdLength) {
    return Text{.content = std::to_string(setup.client_id.size()) + "/36",
                .size = kStatusTextSize,
                .color = TextColor::Default};
  }
  if (setup.client_id_valid) return status_message("Valid Client Id format", true);
  return status_message(
      "Invalid Client Id format, expected a valid uuid\n" + setup.client_id_error.value_or(""),
      false);
}

std::optional<Element> address_indicator(const std::optional<common::IpAddr>& value,
                                         const std::optional<std::string>& error) {
  // The error is checked first; with neither a value nor an error set, no line is shown.
  if (error) return status_message(std::string_view(*error), false);
  if (value) return status_message("Valid IP", true);
  return std::nullopt;
}

std::optional<Element> port_indicator(const std::optional<std::uint16_t>& value,
                                      const std::string& input,
                                      const std::optional<std::string>& error) {
  // A value is checked first, then an empty input hides any error. A public port left blank
  // therefore shows no line, whatever read_port said of the empty text.
  if (value) return status_message("Valid port", true);
  if (input.empty()) return std::nullopt;
  if (error) return status_message(std::string_view(*error), false);
  return std::nullopt;
}

}  // namespace

// Needs a listening IP, a port and a valid client id. The display name and the public address and
// port are not checked here.
bool can_move_on(const SetupFields& setup) {
  return setup.ip && setup.port && setup.client_id_valid;
}

// Only these fields are filled; the public address and port, with their inputs, and every error
// keep what they held.
void load(SetupFields& setup, const common::NimbrelConfig& config) {
  setup.client_id = config.client_id;
  // What was saved was accepted when it was typed.
  setup.client_id_valid = true;
  setup.display_name = config.display_name;
  setup.ip = config.ip;
  // The inputs get the saved values as text, so the fields show them and later edits start from
  // them.
  setup.ip_input = config.ip.to_string();
  setup.port = config.port;
  setup.port_input = std::to_string(config.port);
}

// A success clears the error and a failure stores it; the status line then shows its text.
void record_save(SetupFields& setup, const SaveOutcome& saved) {
  if (saved) {
    setup.save_config_error.reset();
  } else {
    setup.save_config_error = saved.error();
  }
}

// Three outcomes: nothing while the inputs are not ready; a direct save while the service reports
// Running; otherwise a bind test whose BindTested result comes back through update and
// bind_tested.
Step next(SetupFields& setup, const Context& context) {
  if (!can_move_on(setup)) return {};
  if (context.service_status == common::ConnectorServiceState::Running) {
    // The running connector holds the port itself.
    setup.bind_error.reset();
    return {.effect = save(setup, context)};
  }
  // ip and port are copied into the call, so edits made while the test runs do not change what is
  // tested; can_move_on above ensures both are set.
  return {.effect = Effect::call(
              [ip = *setup.ip, port = *setup.port](const Services& services) -> Message {
                return message::BindTested{services.bind_test(ip, port)};
              })};
}

Step update(SetupFields& setup, const Context& context, const message::Setup& message) {
  // done wraps an effect in a Step with no next screen and no save outcome, so of these handlers
  // only sites_fetched can move the wizard on.
  const auto done = [](Effect effect = Effect::none()) {
    return Step{.effect = std::move(effect)};
  };
  // Input messages rewrite their field at once and return no effect; only the results of the bind
  // test, the save and the fetch carry effects or a move on.
  return std::visit(
      Overloaded{
          [&](const message::ClientIdChanged& changed) {
            read_client_id(setup, changed.text);
            return done();
          },
          [&](const message::DisplayNameChanged& changed) {
            // The display name is taken as typed, with no check and no indicator.
            setup.display_name = changed.text;
            return done();
          },
          [&](const message::IpChanged& changed) {
            read_address(changed.text, setup.ip_input, setup.ip, setup.ip_error);
            return done();
          },
          [&](const message::PublicIpChanged& changed) {
            read_address(changed.text, setup.public_ip_input, setup.public_ip,
                         setup.public_ip_error);
            return done();
          },
          [&](const message::PortChanged& changed) {
            read_port_input(changed.text, setup.port_input, setup.port, setup.port_error);
            return done();
          },
          [&](const message::PublicPortChanged& changed) {
            read_port_input(changed.text, setup.public_port_input, setup.public_port,
                            setup.public_port_error);
            return done();
          },
          [&](const message::SitesFetched& fetched) { return sites_fetched(setup, fetched); },
          [&](const message::BindTested& tested) {
            return done(bind_tested(setup, context, tested));
          },
          [&](const message::SetupSaved& result) { return done(saved(setup, result)); },
      },
      message);
}

Element view(const SetupFields& setup) {
  Column content{.children = {}, .spacing = 16, .padding = {}};
  // The view is rebuilt from the fields each time. The status line comes first, then the inputs in
  // a fixed order, each keyed so that a widget keeps its identity when the status line appears or
  // goes.
  if (auto status = status_line(setup)) content.children.push_back(keyed("status", *status));

  // Having no indicator line, the display name is keyed directly rather than wrapped by group.
  content.children.push_back(
      keyed("display_name",
            input<message::DisplayNameChanged>(
                setup, "Name to show in Quorvane Cloud Application's admin", setup.display_name)));
  content.children.push_back(group(
      "client_id",
      input<message::ClientIdChanged>(setup, "Client Id that was provided to you", setup.client_id),
      client_id_indicator(setup)));
  content.children.push_back(
      group("ip", input<message::IpChanged>(setup, "IP to listen on", setup.ip_input),
            address_indicator(setup.ip, setup.ip_error)));
  content.children.push_back(
      group("port", input<message::PortChanged>(setup, "Port to listen on", setup.port_input),
            port_indicator(setup.port, setup.port_input, setup.port_error)));
  content.children.push_back(
      group("public_ip",
            input<message::PublicIpChanged>(
                setup, "Public IP to connect to (leave blank if same as IP to listen on)",
                setup.public_ip_input),
            address_indicator(setup.public_ip, setup.public_ip_error)));
  content.children.push_back(
      group("public_port",
            input<message::PublicPortChanged>(
                setup, "Public Port to connect to (leave blank if same as Port to listen on)",
                setup.public_port_input),
            port_indicator(setup.public_port, setup.public_port_input, setup.public_port_error)));
  return content;
}

}  // namespace nimbrel::installer::ui::setup_screen
