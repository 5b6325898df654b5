// The one origin function: what the start URL's origin is, and whether a
// document at the same URL is heard, come from the same parser, so a page
// can never be shown and then silently ignored.
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "webview/intake.hpp"

namespace pavix {
namespace {

struct OriginCase {
  const char* url;
  const char* origin;  // "" when the web view cannot load it
};

TEST(WebOrigin, StartUrlAndSenderReadAlike) {
  const std::unique_ptr<Platform> gtk = make_gtk_platform();
  const OriginCase cases[] = {
      {"HTTP://Example.COM:80/x", "http://example.com"},
      {"https://example.com:443", "https://example.com"},
      {"https://example.com:8443/a?b#c", "https://example.com:8443"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http://[0:0::1]/", "http://[::1]"},
      {"http://127.1:8000/", "http://127.0.0.1:8000"},
      {"http://b\xC3\xBC" "cher.example/", "http://xn--bcher-kva.example"},
      {"http://%65xample.com/%41", "http://example.com"},
      {"http://a%0Ab/", ""},
      {"file:///tmp/page.html", "file://"},
      {"not a url", ""},
  };
  for (const auto& c : cases) {
    const std::string origin = gtk->web_origin(c.url);
    EXPECT_EQ(origin, c.origin) << c.url;
    AcceptedSenders senders{AcceptedSenders::Mode::Url, origin,
                            [&](const std::string& url) { return gtk->web_origin(url); }};
    // The document the start URL loads is heard, whatever the spelling.
    EXPECT_EQ(sender_accepted(senders, c.url, true), !origin.empty()) << c.url;
  }
}

TEST(WebOrigin, EquivalentSpellingsAreOneOriginAndOthersAreNot) {
  const std::unique_ptr<Platform> gtk = make_gtk_platform();
  AcceptedSenders senders{AcceptedSenders::Mode::Url, gtk->web_origin("http://127.1:8000/start"),
                          [&](const std::string& url) { return gtk->web_origin(url); }};
  EXPECT_TRUE(sender_accepted(senders, "http://127.0.0.1:8000/next.html", true));
  EXPECT_TRUE(sender_accepted(senders, "HTTP://127.0.0.1:8000/", true));
  EXPECT_FALSE(sender_accepted(senders, "http://127.0.0.1:8000/", false)) << "a frame";
  EXPECT_FALSE(sender_accepted(senders, "http://127.0.0.1:8001/", true));
  EXPECT_FALSE(sender_accepted(senders, "https://127.0.0.1:8000/", true));
  EXPECT_FALSE(sender_accepted(senders, "http://127.0.0.1.evil:8000/", true));
}

}  // namespace
}  // namespace pavix
