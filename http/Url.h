#pragma once
// A URL of the HTTP client: scheme "://" host [":" port] [path] ["?" query], parsed once into its parts,
// printed back in plain or percent-encoded form and as the target of a request line.
//
// The path and the parsed query are URL text: a "%" followed by two hexadecimal digits is an escape
// the caller already made (an id encoded as it entered the path, say) and is sent as it stands, so an
// id "a/b" given as "a%2Fb" arrives as "a%2Fb", not "a%252Fb". Every other byte outside the set is
// encoded as before, a "%" without two hexadecimal digits after it included. The plain key and value
// of addQueryParameter are encoded whole.

#include <cstdint>
#include <map>
#include <string>

namespace rest {

class url {
 public:
  // Characters that stay unencoded besides ASCII letters and digits.
  static constexpr const char* querySet = "-.~_";
  static constexpr const char* pathSet = "-.~_/";

  url() = default;

  // Parses text. Throws std::invalid_argument "no protocol specified" without "://", and the
  // "invalid stoi argument" / "stoi argument out of range" errors for a bad port.
  static url fromString(const std::string& text);

  // Rebuilds the text (the port is always written), stores it and returns it.
  std::string toString(bool encoded);
  std::string encodedText() { return toString(true); }
  std::string text() { return toString(false); }

  // The path encoded with the path set, then "?" and the encoded query when there is one.
  std::string requestTarget() const;

  const std::string& authorityAndPath() const { return authorityAndPath_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  const std::string& path() const { return path_; }
  std::uint16_t port() const { return port_; }
  const std::string& rawQuery() const { return rawQuery_; }
  const std::string& encodedQuery() const { return encodedQuery_; }
  const std::map<std::string, std::string>& queryParameters() const { return queryParameters_; }
  bool isSecure() const { return secure_; }
  // The value of key, inserted empty when absent.
  std::string& queryParameter(const std::string& key) { return queryParameters_[key]; }

  // "https" also sets secure and port 443; any other scheme leaves both unchanged.
  void setScheme(const std::string& scheme);
  // Splits a ":" port off the text as parsing does.
  void setHost(const std::string& host);
  void setPort(std::uint16_t port) { port_ = port; }
  // "" gives "/"; a path without a leading "/" gets one. The path is URL text (escapes stay).
  void setPath(const std::string& path);
  // Appends one item to the query; an existing key keeps its value in queryParameters. Key and value
  // are plain text: a "%" in them is encoded like any other byte.
  void addQueryParameter(const std::string& key, const std::string& value);

  // Percent-encoding of UTF-8 text: letters, digits and the characters of `set` stay, every other byte
  // becomes "%" and two uppercase hexadecimal digits.
  static std::string encode(const std::string& text, const char* set);
  static std::string encodeQuery(const std::string& text) { return encode(text, querySet); }
  static std::string encodePath(const std::string& text) { return encode(text, pathSet); }
  // As encode, but a "%" followed by two hexadecimal digits (either case) is an escape and stays as it
  // is; encoding its result again changes nothing.
  static std::string encodeKeepingEscapes(const std::string& text, const char* set);
  // Replaces "%" and up to two hexadecimal digits by their byte; "+" stays. Throws the stoi errors.
  static std::string decode(const std::string& text);

 private:
  void parse();
  void parseQuery(const std::string& query);
  void splitPort();

  std::string text_;
  std::string authorityAndPath_;
  std::string scheme_ = "http";
  std::string host_;
  std::string path_ = "/";
  std::string rawQuery_;
  std::string encodedQuery_;
  std::uint16_t port_ = 80;
  std::string resource_ = "/";
  bool secure_ = false;
  std::map<std::string, std::string> queryParameters_;
};

}  // namespace rest
