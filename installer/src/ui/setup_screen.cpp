// Setup information screen: its content and its messages.
#include <type_traits>

#include "nimbrel/installer/ui/common.hpp"
#include "nimbrel/installer/ui/input_readers.hpp"
#include "screens.hpp"

namespace nimbrel::installer::ui {
namespace {

bool may_move_on(const Installer& state) {
  return state.ip && state.port && state.client_id_valid;
}

void read_client_id(Installer& state, std::string text) {
  // A longer text is refused outright: the input keeps showing the last
  // accepted one.
  if (text.size() > kClientIdLength) return;
  if (text.size() == kClientIdLength) {
    auto uuid = read_uuid(text);
    state.client_id_valid = uuid.has_value();
    state.client_id_error =
        uuid ? std::nullopt : std::optional<std::string>(std::move(uuid.error()));
  } else {
    state.client_id_valid = false;
  }
  state.client_id = std::move(text);
}

void read_address(std::string text, std::string& input, std::optional<common::IpAddr>& value,
                  std::optional<std::string>& error) {
  input = std::move(text);
  auto address = common::IpAddr::parse(input);
  if (address) {
    value = *address;
    error.reset();
  } else {
    value.reset();
    error = std::move(address.error());
  }
}

void read_port_input(std::string text, std::string& input, std::optional<std::uint16_t>& value,
                     std::optional<std::string>& error) {
  input = std::move(text);
  auto port = read_port(input);
  if (port) {
    value = *port;
    error.reset();
  } else {
    value.reset();
    error = std::move(port.error());
  }
}

Command next(Installer& state) {
  if (!may_move_on(state)) return Command::none();
  const Services& services = *state.services;

  if (state.service_status == common::ConnectorServiceState::Running) {
    // The running connector holds the port itself.
    state.bind_error.reset();
  } else if (auto bound = services.bind_test(*state.ip, *state.port); !bound) {
    state.bind_error = std::move(bound.error());
    return Command::none();
  } else {
    state.bind_error.reset();
  }

  const common::NimbrelConfig config{.client_id = state.client_id,
                                     .display_name = state.display_name,
                                     .port = *state.port,
                                     .ip = *state.ip,
                                     .allowed_sites = state.allowed_sites};
  if (auto saved = services.write_to_config_file(config); !saved) {
    state.save_config_error = saved.error().display();
    return Command::none();
  }
  state.save_config_error.reset();

  state.fetching_sites = true;
  return Command::task([services = state.services, client_id = state.client_id]() -> Message {
    return message::SitesFetched{services->fetch_sites(client_id)};
  });
}

void sites_fetched(Installer& state, const message::SitesFetched& fetched) {
  state.fetching_sites = false;
  if (fetched.result) {
    state.sites = *fetched.result;
    state.fetch_sites_error.reset();
    state.screen = Screen::SiteAuthorization;
  } else {
    state.fetch_sites_error = fetched.result.error();
  }
}

std::optional<Element> status_line(const Installer& state) {
  if (state.save_config_error) {
    return status_message("Failed to save config file\n" + *state.save_config_error, false);
  }
  if (state.bind_error) {
    return status_message("Unable to bind to the provided IP and port\n" + *state.bind_error,
                          false);
  }
  if (state.fetching_sites) return Text{.content = "Fetching sites..."};
  if (state.fetch_sites_error) {
    return status_message("Unable to fetch sites\n" + *state.fetch_sites_error, false);
  }
  return std::nullopt;
}

TextInput input(const Installer& state, std::string placeholder, std::string value,
                std::function<Message(std::string)> on_input) {
  std::optional<Message> submit;
  if (may_move_on(state)) submit = message::Next{};
  return TextInput{.placeholder = std::move(placeholder),
                   .value = std::move(value),
                   .on_input = std::move(on_input),
                   .on_submit = std::move(submit),
                   .padding = kDefaultTextInputPadding};
}

template <typename Changed>
std::function<Message(std::string)> sends() {
  return [](std::string text) -> Message { return Changed{std::move(text)}; };
}

Column group(TextInput field, std::optional<Element> indicator) {
  Column column{.children = {}, .spacing = 6, .padding = {}};
  column.children.emplace_back(std::move(field));
  if (indicator) column.children.push_back(std::move(*indicator));
  return column;
}

std::optional<Element> client_id_indicator(const Installer& state) {
  if (state.client_id.size() != kClientIdLength) {
    return Text{.content = std::to_string(state.client_id.size()) + "/36",
                .size = kStatusTextSize,
                .color = TextColor::Default};
  }
  if (state.client_id_valid) return status_message("Valid Client Id format", true);
  return status_message(
      "Invalid Client Id format, expected a valid uuid\n" + state.client_id_error.value_or(""),
      false);
}

std::optional<Element> address_indicator(const std::optional<common::IpAddr>& value,
                                         const std::optional<std::string>& error) {
  if (error) return status_message(std::string_view(*error), false);
  if (value) return status_message("Valid IP", true);
  return std::nullopt;
}

std::optional<Element> port_indicator(const std::optional<std::uint16_t>& value,
                                      const std::string& input,
                                      const std::optional<std::string>& error) {
  if (value) return status_message("Valid port", true);
  if (input.empty()) return std::nullopt;
  if (error) return status_message(std::string_view(*error), false);
  return std::nullopt;
}

}  // namespace

Command update_setup(Installer& state, const Message& message) {
  return std::visit(
      [&](const auto& payload) -> Command {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, message::ClientIdChanged>) {
          read_client_id(state, payload.text);
        } else if constexpr (std::is_same_v<T, message::DisplayNameChanged>) {
          state.display_name = payload.text;
        } else if constexpr (std::is_same_v<T, message::IpChanged>) {
          read_address(payload.text, state.ip_input, state.ip, state.ip_error);
        } else if constexpr (std::is_same_v<T, message::PublicIpChanged>) {
          read_address(payload.text, state.public_ip_input, state.public_ip, state.public_ip_error);
        } else if constexpr (std::is_same_v<T, message::PortChanged>) {
          read_port_input(payload.text, state.port_input, state.port, state.port_error);
        } else if constexpr (std::is_same_v<T, message::PublicPortChanged>) {
          read_port_input(payload.text, state.public_port_input, state.public_port,
                          state.public_port_error);
        } else if constexpr (std::is_same_v<T, message::SitesFetched>) {
          sites_fetched(state, payload);
        } else if constexpr (std::is_same_v<T, message::Next>) {
          return next(state);
        }
        return Command::none();
      },
      message);
}

Element view_setup(const Installer& state) {
  Column content{.children = {}, .spacing = 16, .padding = {}};
  if (auto status = status_line(state)) content.children.push_back(std::move(*status));

  content.children.emplace_back(input(state, "Name to show in Quorvane Cloud Application's admin",
                                      state.display_name, sends<message::DisplayNameChanged>()));
  content.children.emplace_back(group(input(state, "Client Id that was provided to you",
                                            state.client_id, sends<message::ClientIdChanged>()),
                                      client_id_indicator(state)));
  content.children.emplace_back(
      group(input(state, "IP to listen on", state.ip_input, sends<message::IpChanged>()),
            address_indicator(state.ip, state.ip_error)));
  content.children.emplace_back(
      group(input(state, "Port to listen on", state.port_input, sends<message::PortChanged>()),
            port_indicator(state.port, state.port_input, state.port_error)));
  content.children.emplace_back(
      group(input(state, "Public IP to connect to (leave blank if same as IP to listen on)",
                  state.public_ip_input, sends<message::PublicIpChanged>()),
            address_indicator(state.public_ip, state.public_ip_error)));
  content.children.emplace_back(
      group(input(state, "Public Port to connect to (leave blank if same as Port to listen on)",
                  state.public_port_input, sends<message::PublicPortChanged>()),
            port_indicator(state.public_port, state.public_port_input, state.public_port_error)));
  return content;
}

}  // namespace nimbrel::installer::ui
