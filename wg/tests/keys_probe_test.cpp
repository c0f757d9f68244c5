/*
 * Checks key text handling, public key derivation, private key file reading, and how probe and
 * relayed datagrams are recognised. Key cases feed hex and base64 forms (upper case, surrounding
 * whitespace, unpadded) through the parsers and compare either the result or the exact error
 * message. Probe cases build a message, parse it back, and vary its length. The datagram table
 * fixes which byte shapes count as WireGuard UDP, WireGuard relay or STUN responses.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/base64.h"
#include "wg/keys.h"
#include "common/strings.h"
#include "wg/probe.h"

using namespace wg;

TEST(Keys, NormalizeToHex) {
  const std::string hex = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  const std::string b64 = common::base64Encode(*common::hexDecode(hex), common::Base64::Std);
  struct Case {
    std::string in;
    std::string want;  // hex, or the error text
    bool ok;
  } cases[] = {
      {hex, hex, true},
      {"  " + common::toUpper(hex) + "\n", hex, true},
      {b64, hex, true},
      {b64.substr(0, 43), hex, true},  // unpadded
      {"", "empty key", false},
      {"   ", "empty key", false},
      {"AAECAwQFBgcICQoLDA0ODw==", "invalid key length: expected 32 bytes, got 16", false},
      {"not base64!", "invalid base64 key: illegal base64 data at input byte 3", false},
      {hex.substr(0, 63), "invalid key length: expected 32 bytes, got 47", false},  // read as unpadded base64
  };
  for (const auto& c : cases) {
    auto r = normalizeKeyToHex(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.want) << c.in;
    }
  }
  // Every accepted form converts back to the same padded 44-character base64 text.
  for (const auto& form : {hex, common::toUpper(hex), b64, b64.substr(0, 43)}) {
    auto back = hexKeyToBase64(form);
    ASSERT_TRUE(back) << form;
    EXPECT_EQ(*back, b64);
    EXPECT_EQ(back->size(), 44u);
  }
  // Empty, 63 and 65 characters, and 64 characters ending in a non-hex 'g' are all rejected with
  // the same message.
  for (std::string bad : {std::string(""), hex.substr(1), hex + "0", std::string(63, 'a') + "g"}) {
    auto r = hexKeyToBase64(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid hex key");
  }
}

TEST(Keys, PublicKeyFromPrivateKeyMatchesRFC7748) {
  // Alice's key pair from RFC 7748 section 6.1.
  auto priv = common::base64Encode(*common::hexDecode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"),
                                   common::Base64::Std);
  auto pub = PublicKeyFromPrivateKey(priv);
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_EQ(*normalizeKeyToHex(*pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // Unpadded base64 with a trailing newline is accepted as a private key.
  EXPECT_TRUE(PublicKeyFromPrivateKey(priv.substr(0, 43) + "\n"));
  EXPECT_EQ(PublicKeyFromPrivateKey(" ").error().message(), "empty private key");
  // The runner starts from a hex key file, so the public key derives from hex
  // too; it used to come out empty for such a device.
  auto fromHex = PublicKeyFromPrivateKey("770B3A7E220D2A7C9F2BF12525D9B51680773E1142930409D674504450E13277\n");
  ASSERT_TRUE(fromHex) << fromHex.error().message();
  // Upper-case hex with a newline must yield the same public key as the base64 form.
  EXPECT_EQ(*fromHex, *pub);
  EXPECT_EQ(PublicKeyFromPrivateKey("AAECAwQFBgcICQoLDA0ODw==").error().message(),
            "invalid key length: expected 32 bytes, got 16");
}

// Every reader of a private key file agrees with the key's public half.
TEST(Keys, PrivateKeyFileInEitherFormReadsTheSame) {
  const std::string hex = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
  const std::string b64 = common::base64Encode(*common::hexDecode(hex), common::Base64::Std);
  // mkdtemp rewrites the X's in tmpl in place, so tmpl then names the directory that is removed at
  // the end.
  char tmpl[] = "/tmp/wg-key-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/private.key";
  auto writeKey = [&](const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  };
  struct Case {
    std::string text;
    std::string want;  // hex, or the error text
  } cases[] = {
      {hex + "\n", hex},
      {common::toUpper(hex), hex},
      {b64 + "\n", hex},
      {b64.substr(0, 43), hex},
      {" \n", "empty private key"},
      {"AAECAwQFBgcICQoLDA0ODw==", "invalid private key format: invalid key length: expected 32 bytes, got 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    writeKey(c.text);
    auto got = readPrivateKeyFile(path);
    // A want that is not 64 characters long is an error message, so the read must fail with
    // exactly that text.
    if (c.want.size() != 64) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    // Deriving the public key from the raw file text must agree with the fixed public half,
    // whichever form was written.
    EXPECT_EQ(*normalizeKeyToHex(*PublicKeyFromPrivateKey(c.text)),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  }
  unlink(path.c_str());
  rmdir(tmpl);
  // Once the file and its directory are gone, the read error carries the system errno ENOENT.
  EXPECT_EQ(readPrivateKeyFile(path).error().sysErrno(), ENOENT);
}

TEST(Probe, BuildParseAndClassify) {
  ProbeToken tok = {1, 2, 3, 4, 5, 6, 7, 8};
  auto m = buildProbeMessage(kProbeRequest, tok);
  // The message starts with an 8-byte magic, followed by the type and the 8-byte token.
  EXPECT_EQ(std::string(m.begin(), m.begin() + 8), "TOVEKPRB");
  EXPECT_TRUE(isProbeMessage(m));
  auto p = parseProbeMessage(m);
  EXPECT_EQ(p.type, 1);
  EXPECT_EQ(p.token, tok);
  std::vector<uint8_t> longer(m.begin(), m.end());
  longer.push_back(9);
  // Trailing bytes do not stop a message from counting as a probe.
  EXPECT_TRUE(isProbeMessage(longer));
  std::vector<uint8_t> shorter(m.begin(), m.begin() + 16);
  EXPECT_FALSE(isProbeMessage(shorter));
  // A message that is too short parses to type 0 and an all-zero token, not to partial fields.
  EXPECT_EQ(parseProbeMessage(shorter).type, 0);
  EXPECT_EQ(parseProbeMessage(shorter).token, ProbeToken{});
  EXPECT_FALSE(isWireGuardDatagram(shorter));  // "TOVE" as a number is far above 4
}

TEST(Probe, DatagramShapes) {
  struct Case {
    std::vector<uint8_t> d;
    bool wgUDP, wgRelay, stun;
  } cases[] = {
      {{1, 0, 0, 0}, true, true, false},
      {{4, 0, 0, 0, 9, 9}, true, true, false},
      {{1, 0, 0, 1}, false, true, false},
      {{5, 0, 0, 0}, false, false, false},
      {{0, 0, 0, 0}, false, false, false},
      {{1, 0, 0}, false, false, false},
      {{}, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isWireGuardDatagram(c.d), c.wgUDP);
    EXPECT_EQ(isWireGuardMessage(c.d), c.wgRelay);
    EXPECT_EQ(isSTUNResponseShape(c.d), c.stun);
  }
  // Declared length 8: a STUN response only with 28 bytes or more.
  std::vector<uint8_t> stun = {0x01, 0x01, 0x00, 0x08, 0x21, 0x12, 0xA4, 0x42};
  // A 20-byte header plus the 8 declared bytes needs 28; resizing to 27 zero-pads the message one
  // byte short.
  stun.resize(27, 0);
  EXPECT_FALSE(isSTUNResponseShape(stun));
  stun.push_back(0);
  EXPECT_TRUE(isSTUNResponseShape(stun));
  stun[0] = 0x41;  // top bits must be zero
  EXPECT_FALSE(isSTUNResponseShape(stun));
  stun[0] = 0x01;
  stun[5] = 0x13;  // wrong cookie
  EXPECT_FALSE(isSTUNResponseShape(stun));
}
