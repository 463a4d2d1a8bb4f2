// Fuzzes the encryption parsers: envelopes given to CSCPDecryptMessage with a
// fixed test key, tampered envelopes of that key, and decoded messages given
// to both ends of the key exchange.
//
// The first input byte picks the mode:
//   0  the rest is an envelope for the server-side context
//   1  [position:2][xor:1] then a plaintext: sealed by the peer, one byte
//      changed, opened by the server; any change must be refused, none must
//      round-trip exactly
//   2  the rest is a wire message for SetupEncryptionContext
//   3  the rest is a wire message for KMCPProcessKeyRequest
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "kmbase/crypto.h"
#include "kmbase/message.h"

namespace {

// A throwaway 2048-bit key that exists only for this fuzz target, so seeds
// can carry session keys wrapped for it.
const char kTestKeyPem[] =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIIEowIBAAKCAQEAke34qbhnTDemXRJdlmWYalLOa7FbQwQ+6G8KY77CVeZEWrO2\n"
    "aSyWaVQq3THcNspWSXdN+9sMqgpkuV5Sxx2aoVj+Mlpltftbb2Mok3hEkW5Knydk\n"
    "jGZ2JIKlpSCfiWsX4XAf4nY2jy/KjqtTIduYpHVqrSTFmPZaxgw1VReD8oZNg2Jw\n"
    "MFDi4tK0L6Eu7uEVEw5oTRkCtr5Tfu+Z2zHehXCk4b0G+t2Tk0POLKRiwW6M594U\n"
    "9i4cRycI4trXethTR3/efLsHYVkmmXkntzBd5KxhIdiFSdkgDG1RWRKwZGLDTqz7\n"
    "s3pXeM43NqWpud3TKywfa3CtPHMSSkuGEtNYhwIDAQABAoIBAAck7+YbPY9pMA9h\n"
    "bUyGJ8qYyDtUgQPMauoFOax9c9Uxw0nvf3AxuyFn+fs/TCkwib3qBdrdNAcFID5F\n"
    "BGd0JxRcH4HGlDEvH6BZ6ewiWLUIAcY97vnCsGkELmjhqn3XTOGAFEeJgw1KiS+n\n"
    "6pd/QT9X8kOMx9G/ydzlTx0d3Btc7fRM0ITpn5n2ElnUcjGV8tLo5HtefHj0bYJO\n"
    "ZSe3t0NK5GoC9lSfspeND588n90xi/uHxCOKJK8pU28jTqSstsTh+1Ii8QWrLDCk\n"
    "+lSWfR8Xql3OmwyUX2n41JW+KAsycTB9hgSBfBIk9xVTvbhhitR7gnT5tpTs/ehM\n"
    "0jX0dYECgYEAw7Do3FQ8uA8svMQ5S0fOIJQIhGej54iIdPPsc2d5sLSsbBKkzrxF\n"
    "btejy7vWe0V0r7gYi/lzliiuCJYdTv/RvNOV579zbCPNnBI7mOF1DuyLXXODOm34\n"
    "QBeV+N/U/OtiEFfZyetLxED7pJWHmDiMHiMcBhxVjH57nE9L5LgJ9IECgYEAvuce\n"
    "WrabXfbSLx6WC3be5otprICl1FVau/nirfaK0i2gnrS8CYWQRGORE0rEAKHNfOBS\n"
    "oHXdQPVXUq8PVVZ+g37TKwfwvpPmblZ5/9l0zIyXdonAqKKOku71D+aICmnYGJRj\n"
    "sKSEOLAuEk6NAoj/bcdeGLY37USF+cRdijvlKQcCgYAAgfL4r1dA+vkYvEGRymvk\n"
    "db3X6hTowtfnxcI1Qm10YeOYnCvFRYPAl9qa6q/Rvgphck7N/iWonA5ng0wsKkm2\n"
    "/a2D3mFERIuB/iIdcWhGU6LA6U3L1wEv2V/QN3Rr+4hTlobAGVYm+iws7x5c7Lig\n"
    "U2L9ORGXvbRAYYxG2ZtdAQKBgAu8b6xJ/6E2NFO7QKQxyaBIv9VgD1HPcYWO5jWl\n"
    "q4EiVvaKy+iV8nmR2XBjL0uOpvBfZhUBSfndW2H06y9m4t44pMjHczB0LT1pSZTG\n"
    "DJ0qo4EhFNwJKlS0JhK1LHXfbe6M6NgKNSq7AgoUFC0suO9Jy2ofga6vgMELJmkC\n"
    "J6NvAoGBALOtZqQ+TEbUSA9LsHhYQ9FT4lxp5dQTteWCq9Uhb390u8LbKBsQ4UYM\n"
    "xPtXfKl5YnKwLQwaQjRDisVqR2vrycITcgWYyMeQNFh7ftRpkotyUY5B839Hc4Jq\n"
    "v5NhJ05JAdfsimWNnCk1Gq1uoF/JXlYnbg38dKMP4TywFcCwuE5L\n"
    "-----END RSA PRIVATE KEY-----\n";

RSA *TestKey() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  static RSA *key = [] {
    BIO *bio = BIO_new_mem_buf(kTestKeyPem, -1);
    RSA *k = PEM_read_bio_RSAPrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return k;
  }();
#pragma GCC diagnostic pop
  return key;
}

const uint8_t kSessionKey[KMCP_SESSION_KEY_SIZE] = {0x6b, 0x6d, 0x73, 0x72, 0x76, 1, 2, 3};

// Fixed contexts for the whole run: the server side receives, the peer side
// seals for mode 1 (its counter only grows, so the server's window takes
// every untampered envelope).
KMCPEncryptionContext *ServerSide() {
  static KMCPEncryptionContext *c = KMCPEncryptionContext::create(
      KMCP_CIPHER_AES_256_GCM, kSessionKey, sizeof kSessionKey, KmcpCryptoSide::Server);
  return c;
}
KMCPEncryptionContext *PeerSide() {
  static KMCPEncryptionContext *c = KMCPEncryptionContext::create(
      KMCP_CIPHER_AES_256_GCM, kSessionKey, sizeof kSessionKey, KmcpCryptoSide::Peer);
  return c;
}

void OpenEnvelope(const uint8_t *data, size_t size) {
  // An aligned copy, as the receive buffer would be.
  std::vector<uint64_t> buf((size + 7) / 8 + 1);
  memcpy(buf.data(), data, size);
  std::vector<uint8_t> out(size);
  size_t n = 0;
  ServerSide()->decrypt(reinterpret_cast<const uint8_t *>(buf.data()), size, out.data(),
                        out.size(), &n);
  if (size >= sizeof(KMCP_ENCRYPTED_MESSAGE)) {
    const auto *env = reinterpret_cast<const KMCP_ENCRYPTED_MESSAGE *>(buf.data());
    const auto *b = reinterpret_cast<const uint8_t *>(buf.data());
    const uint32_t claimed = (uint32_t{b[4]} << 24) | (b[5] << 16) | (b[6] << 8) | b[7];
    if (claimed <= size) CSCPDecryptMessage(ServerSide(), env, out.data(), out.size(), &n);
  }
}

void TamperAndOpen(const uint8_t *data, size_t size) {
  if (size < 3) return;
  const size_t position = (data[0] << 8) | data[1];
  const uint8_t flip = data[2];
  data += 3;
  size -= 3;
  KMCP_ENCRYPTED_MESSAGE *env = PeerSide()->encrypt(data, size);
  if (env == nullptr) abort();
  auto *b = reinterpret_cast<uint8_t *>(env);
  const size_t envSize = KMCPEncryptedSize(size);
  b[position % envSize] ^= flip;
  std::vector<uint8_t> out(size);
  size_t n = 0;
  const bool ok = ServerSide()->decrypt(b, envSize, out.data(), out.size(), &n);
  if (ok != (flip == 0)) abort();
  if (ok && (n != size || (size != 0 && memcmp(out.data(), data, size) != 0))) abort();
  free(env);
}

std::unique_ptr<CSCPMessage> Decode(const uint8_t *data, size_t size) {
  return CSCPMessage::decode(std::span<const uint8_t>(data, size), KMCP_VERSION);
}

void ServerSetup(const uint8_t *data, size_t size) {
  auto reply = Decode(data, size);
  if (!reply) return;
  KMCPEncryptionContext *ctx = nullptr;
  CSCPMessage *response = nullptr;
  const int rc = SetupEncryptionContext(reply.get(), &ctx, &response, TestKey(), KMCP_VERSION);
  if ((rc == KMCP_ENCRYPTION_OK) != (ctx != nullptr) || response == nullptr) abort();
  delete response;
  if (ctx != nullptr) ctx->decRefCount();
}

void PeerAnswer(const uint8_t *data, size_t size) {
  auto request = Decode(data, size);
  if (!request) return;
  KMCPEncryptionContext *ctx = nullptr;
  CSCPMessage answer;
  const int rc = KMCPProcessKeyRequest(request.get(), KMCP_SUPPORTED_CIPHERS, &answer, &ctx);
  if ((rc == KMCP_ENCRYPTION_OK) != (ctx != nullptr)) abort();
  if (answer.GetCode() != MC_SESSION_KEY) abort();
  if (ctx != nullptr) ctx->decRefCount();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A broken setup must not pass for a clean run.
  if (TestKey() == nullptr || ServerSide() == nullptr || PeerSide() == nullptr) abort();
  if (size == 0) return 0;
  switch (data[0] % 4) {
    case 0:
      OpenEnvelope(data + 1, size - 1);
      break;
    case 1:
      TamperAndOpen(data + 1, size - 1);
      break;
    case 2:
      ServerSetup(data + 1, size - 1);
      break;
    default:
      PeerAnswer(data + 1, size - 1);
      break;
  }
  return 0;
}
