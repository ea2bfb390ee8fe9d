#include "root_store.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::common::detail {
namespace {

struct X509StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct InfoStackFree {
  void operator()(STACK_OF(X509_INFO) * infos) const {
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
};

RootStore parse_root_store(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return {};
  std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();  // the end of the text reads as an error
  if (!infos) return {};
  std::unique_ptr<X509_STORE, X509StoreFree> store(X509_STORE_new());
  if (!store) return {};
  int certificates = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    if (info->x509 == nullptr) continue;
    if (X509_STORE_add_cert(store.get(), info->x509) != 1) {
      // The same root twice is no fault.
      ERR_clear_error();
      continue;
    }
    ++certificates;
  }
  if (certificates == 0) return {};
  // What libcurl sets on the store it builds itself when it verifies a peer.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return RootStore(store.release(), X509StoreFree{});
}

}  // namespace

RootStore shared_root_store(std::string_view pem) {
  // Few distinct root sets exist in one process (normally one): a list will
  // do. Never destroyed: a request still running on a background thread
  // while the program exits may still ask for it.
  static auto& mutex = *new std::mutex;
  static auto& parsed = *new std::vector<std::pair<std::string, RootStore>>;
  std::lock_guard lock(mutex);
  for (const auto& [text, store] : parsed) {
    if (text == pem) return store;
  }
  RootStore store = parse_root_store(pem);
  if (store) parsed.emplace_back(std::string(pem), store);
  return store;
}

}  // namespace nimbrel::common::detail
