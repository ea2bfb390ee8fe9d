// The peer of the start-up benchmark: the least a Qt Widgets program does to
// show an empty 1024 × 768 window. Prints "first-frame" when it has painted
// and closes. With NIMBREL_PEER_WITH_TEXT set it also shows a label, a text
// input and a button, the least a window with text does (fonts loaded and
// text laid out), for reference.
//
// Built as startup_peer_tls, it also links OpenSSL and starts its TLS client,
// as any HTTPS request must, before the window: the least a program does
// that asks a server over HTTPS before it shows its window, as the
// installer's self-update does. The other builds do not link OpenSSL, whose
// loading alone would slow them down.
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

#ifdef NIMBREL_PEER_STARTS_TLS
#include <openssl/ssl.h>
#endif

namespace {

class FirstFrameWindow final : public QWidget {
 protected:
  void paintEvent(QPaintEvent* event) override {
    QWidget::paintEvent(event);
    if (seen_) return;
    seen_ = true;
    std::fputs("first-frame\n", stdout);
    std::fflush(stdout);
    QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
  }

 private:
  bool seen_ = false;
};

#ifdef NIMBREL_PEER_STARTS_TLS
void start_tls_client() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  SSL_CTX_free(SSL_CTX_new(TLS_client_method()));
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef NIMBREL_PEER_STARTS_TLS
  start_tls_client();
#endif
  QApplication app(argc, argv);
  FirstFrameWindow window;
  if (std::getenv("NIMBREL_PEER_WITH_TEXT") != nullptr) {
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel("Connector identity"));
    layout->addWidget(new QLineEdit("connector name"));
    layout->addWidget(new QPushButton("Next"));
  }
  window.resize(1024, 768);
  window.show();
  return app.exec();
}
