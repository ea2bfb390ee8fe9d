// Everything that reaches the window's update: user actions and the results
// of background tasks. Plain copyable values: a button keeps one and sends a
// copy each time it is pressed. Results carry display texts, never error
// objects, and the per-site results carry their site.
#pragma once

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "nimbrel/installer/api_records.hpp"

namespace nimbrel::installer::ui::message {

struct ClientIdChanged {
  std::string text;
  friend bool operator==(const ClientIdChanged&, const ClientIdChanged&) = default;
};
struct IpChanged {
  std::string text;
  friend bool operator==(const IpChanged&, const IpChanged&) = default;
};
struct PublicIpChanged {
  std::string text;
  friend bool operator==(const PublicIpChanged&, const PublicIpChanged&) = default;
};
struct PortChanged {
  std::string text;
  friend bool operator==(const PortChanged&, const PortChanged&) = default;
};
struct PublicPortChanged {
  std::string text;
  friend bool operator==(const PublicPortChanged&, const PublicPortChanged&) = default;
};
struct DisplayNameChanged {
  std::string text;
  friend bool operator==(const DisplayNameChanged&, const DisplayNameChanged&) = default;
};
// The customer's site host names, or the display text of the failure.
struct SitesFetched {
  std::expected<std::vector<std::string>, std::string> result;
  friend bool operator==(const SitesFetched&, const SitesFetched&) = default;
};
struct DeviceCodeFetched {
  std::string site;
  std::expected<api_request::DeviceCodeAuthorizationResponse, std::string> result;
  friend bool operator==(const DeviceCodeFetched&, const DeviceCodeFetched&) = default;
};
struct DeviceCodeAccessTokenFetched {
  std::string site;
  std::expected<api_request::DeviceCodeTokenSuccessResponse, std::string> result;
  friend bool operator==(const DeviceCodeAccessTokenFetched&,
                         const DeviceCodeAccessTokenFetched&) = default;
};
struct NimbrelPosted {
  std::string site;
  std::expected<api_request::CloudConnectResponseData, std::string> result;
  friend bool operator==(const NimbrelPosted&, const NimbrelPosted&) = default;
};
struct RevokeSite {
  std::string site;
  friend bool operator==(const RevokeSite&, const RevokeSite&) = default;
};
struct AuthorizeSite {
  std::string site;
  friend bool operator==(const AuthorizeSite&, const AuthorizeSite&) = default;
};
struct FocusNext {
  friend bool operator==(const FocusNext&, const FocusNext&) = default;
};
struct FocusPrevious {
  friend bool operator==(const FocusPrevious&, const FocusPrevious&) = default;
};
struct Back {
  friend bool operator==(const Back&, const Back&) = default;
};
struct Next {
  friend bool operator==(const Next&, const Next&) = default;
};
struct OpenBrowser {
  std::string address;
  friend bool operator==(const OpenBrowser&, const OpenBrowser&) = default;
};
struct ServiceInstalled {
  std::expected<void, std::string> result;
  friend bool operator==(const ServiceInstalled&, const ServiceInstalled&) = default;
};
struct CheckServiceStatus {
  friend bool operator==(const CheckServiceStatus&, const CheckServiceStatus&) = default;
};
struct StopService {
  friend bool operator==(const StopService&, const StopService&) = default;
};
struct StartService {
  friend bool operator==(const StartService&, const StartService&) = default;
};
struct InstallService {
  friend bool operator==(const InstallService&, const InstallService&) = default;
};
struct UninstallService {
  friend bool operator==(const UninstallService&, const UninstallService&) = default;
};

using Message =
    std::variant<ClientIdChanged, IpChanged, PublicIpChanged, PortChanged, PublicPortChanged,
                 DisplayNameChanged, SitesFetched, DeviceCodeFetched, DeviceCodeAccessTokenFetched,
                 NimbrelPosted, RevokeSite, AuthorizeSite, FocusNext, FocusPrevious, Back, Next,
                 OpenBrowser, ServiceInstalled, CheckServiceStatus, StopService, StartService,
                 InstallService, UninstallService>;

}  // namespace nimbrel::installer::ui::message

namespace nimbrel::installer::ui {
using message::Message;
}  // namespace nimbrel::installer::ui
