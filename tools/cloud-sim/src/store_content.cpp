/*
 * Fills the simulator's release store folder with a signed service archive and a signed installer
 * archive. populate_store creates the store and work folders, then calls publish once per archive.
 * publish skips a key already in the store; otherwise it zips the program into the work folder
 * with write_single_entry_zip, hands the zip to the caller's signer and renames it into the store.
 * Keys come from archive_key: a fixed prefix, the product, the version and a platform suffix. The
 * first failure ends the run, so the installer archive is not attempted when the service archive
 * fails.
 */
#include "store_content.hpp"

#include <zip.h>

#include <system_error>

namespace nimbrel::cloud_sim {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKeyPrefix = "quorvane-nimbrel-";
constexpr std::string_view kPlatformSuffix = "-windows.zip";

// For product "service" and version "1.4.0" the key is kKeyPrefix + "service-1.4.0" +
// kPlatformSuffix. The version is inserted as given, without any check.
std::string archive_key(std::string_view product, const std::string& version) {
  return std::string(kKeyPrefix) + std::string(product) + "-" + version +
         std::string(kPlatformSuffix);
}

// Falls back to fixed text when libzip has no message for the archive.
std::string zip_error_text(zip_t* archive) {
  const char* text = zip_strerror(archive);
  return text != nullptr ? text : "unknown libzip error";
}

// Returns false when the key is already in the store, true after a new archive is moved in, or an
// error text. An existing object is left untouched.
std::expected<bool, std::string> publish(const fs::path& store_dir, const fs::path& work_dir,
                                         const std::string& key, const fs::path& source,
                                         const std::string& entry_name, const ArchiveSigner& sign) {
  std::error_code error;
  const fs::path target = store_dir / key;
  if (fs::exists(target, error)) return false;
  if (source.empty() || !fs::is_regular_file(source, error)) {
    return std::unexpected("cannot publish " + key + ": no program at \"" + source.string() + "\"");
  }
  // The signature binds the archive's file name, so it is built under its key's name.
  const fs::path staged = work_dir / key;
  // Clears a staged file left from an earlier run; a missing file is not treated as an error here.
  fs::remove(staged, error);
  if (auto written = write_single_entry_zip(staged, entry_name, source); !written) {
    return std::unexpected("cannot publish " + key + ": " + written.error());
  }
  if (auto signed_archive = sign(staged); !signed_archive) {
    return std::unexpected("cannot sign " + key + ": " + signed_archive.error());
  }
  // The rename runs only after signing succeeded, so this path puts only a complete, signed
  // archive under the key.
  fs::rename(staged, target, error);
  if (error) return std::unexpected("cannot publish " + key + ": " + error.message());
  return true;
}

}  // namespace

std::string service_archive_key(const std::string& version) {
  return archive_key("service", version);
}

std::string installer_archive_key(const std::string& version) {
  return archive_key("installer", version);
}

std::expected<void, std::string> write_single_entry_zip(const fs::path& archive_path,
                                                        const std::string& entry_name,
                                                        const fs::path& source) {
  int code = 0;
  // ZIP_TRUNCATE empties any existing file at this path instead of adding to it.
  zip_t* archive = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  // The range 0 to -1 means the whole file. Its bytes are read only when zip_close writes the
  // archive.
  zip_source_t* data = zip_source_file(archive, source.c_str(), 0, -1);
  if (data == nullptr) {
    std::string text = zip_error_text(archive);
    zip_discard(archive);
    return std::unexpected(text);
  }
  if (zip_file_add(archive, entry_name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
    std::string text = zip_error_text(archive);
    // After a failed zip_file_add the source still belongs to the caller, so it is freed here.
    // After a successful add the archive owns it.
    zip_source_free(data);
    zip_discard(archive);
    return std::unexpected(text);
  }
  // Errors in reading the source file surface here, because this is where the archive is actually
  // written.
  if (zip_close(archive) != 0) {
    std::string text = zip_error_text(archive);
    zip_discard(archive);
    return std::unexpected(text);
  }
  return {};
}

std::expected<std::vector<std::string>, std::string> populate_store(
    const fs::path& store_dir, const fs::path& work_dir, const StoreContent& content,
    const ArchiveSigner& sign_archive) {
  std::error_code error;
  fs::create_directories(store_dir, error);
  if (!error) fs::create_directories(work_dir, error);
  if (error) return std::unexpected("cannot create the store folder: " + error.message());

  std::vector<std::string> written;
  const std::string service_key = service_archive_key(content.service_version);
  auto service =
      publish(store_dir, work_dir, service_key, content.service_exe, "service.exe", sign_archive);
  if (!service) return std::unexpected(service.error());
  // False means the key was already present, so it is not reported as written.
  if (*service) written.push_back(service_key);

  const std::string installer_key = installer_archive_key(content.installer_version);
  auto installer = publish(store_dir, work_dir, installer_key, content.installer_exe,
                           "installer.exe", sign_archive);
  if (!installer) return std::unexpected(installer.error());
  if (*installer) written.push_back(installer_key);
  return written;
}

}  // namespace nimbrel::cloud_sim
