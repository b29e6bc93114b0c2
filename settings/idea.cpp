/*
 * Implements the IDEA word arithmetic, key schedule and block rounds, and wraps them into text
 * encryption and decryption. Idea_ExpandKey turns eight key bytes into 54 words. Idea_InvertKey
 * rearranges those words for decryption. Idea_Cipher runs eight rounds and an output step over
 * blocks of four words. The text functions map each character to one word and print each cipher
 * word as five digits, or pair those digits into letters. Decryption reverses this and keeps each
 * result word's low byte.
 */
#include "settings/idea.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Sizes the fixed stack buffers used when checking and decrypting, so no group past the 52nd is
// ever parsed.
constexpr int kMaxGroups = 52;

int32_t Add16(int32_t a, int32_t b) { return (a + b) & 0xFFFF; }
// Additive inverse modulo 65536. The mask maps 65536 to 0, so Neg16(0) = 0 and Neg16(1) = 65535.
int32_t Neg16(int32_t v) { return (65536 - v) & 0xFFFF; }

// The standard string-to-integer reading of one group: white space, one
// sign, digits up to the first other character.  Never overflows: a group has
// at most five characters.
int32_t GroupValue(const char* g, int len) {
  int i = 0;
  while (i < len && (g[i] == ' ' || (g[i] >= '\t' && g[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < len && (g[i] == '+' || g[i] == '-')) negative = g[i++] == '-';
  int32_t v = 0;
  while (i < len && g[i] >= '0' && g[i] <= '9') v = v * 10 + (g[i++] - '0');
  return negative ? -v : v;
}

}  // namespace

int32_t Idea_Mul(int32_t a, int32_t b) {
  // 0 stands for 65536, which is -1 modulo 65537, so the product is 65537 - b. With b = 1 that
  // gives 65536, which masks back to 0.
  if (a == 0) return (65537 - b) & 0xFFFF;
  if (b == 0) return (65537 - a) & 0xFFFF;
  // Both factors are below 65536, so the product fits in 32 bits.
  uint32_t p = static_cast<uint32_t>(a) * static_cast<uint32_t>(b);
  // Since 65536 is -1 modulo 65537, hi*65536 + lo reduces to lo - hi. For 256*256 = 65536: lo 0,
  // hi 1, d = -1, which becomes 65536 and is stored as 0.
  int32_t d = static_cast<int32_t>(p & 0xFFFF) - static_cast<int32_t>(p >> 16);
  if (d <= 0) d += 65537;
  return d & 0xFFFF;
}

int32_t Idea_Inv(int32_t x) {
  // 65536 is -1 modulo 65537 and so is its own inverse.
  if (x == 0) return 0;
  int32_t u = 65537;
  int32_t w = x;
  int32_t g = 0;
  int32_t h = 1;
  for (;;) {
    int32_t r = u % w;
    int32_t q = (u - r) / w;
    if (r == 0) break;
    u = w;
    w = r;
    int32_t t = g - q * h;
    g = h;
    h = t;
  }
  return h < 0 ? h + 65537 : h;
}

void Idea_ExpandKey(const char* keyText, IdeaKey ek) {
  int32_t s[54];
  bool ended = false;
  for (int i = 0; i < 8; ++i) {
    // Once the terminator is seen, the remaining key words are 0 and the text is no longer read.
    unsigned char c = ended ? 0 : static_cast<unsigned char>(keyText[i]);
    if (c == 0) ended = true;
    s[i] = c;
  }
  // Each later word mixes two earlier ones, shifted left 9 and right 7. Which ones depends on i %
  // 8: s[8] uses s[1] and s[2], s[14] uses s[7] and s[0].
  for (int i = 8; i < 54; ++i) {
    if (i % 8 == 6) {
      s[i] = ((s[i - 7] << 9) ^ (s[i - 14] >> 7)) & 0xFFFF;
    } else if (i % 8 == 7) {
      s[i] = ((s[i - 15] << 9) ^ (s[i - 14] >> 7)) & 0xFFFF;
    } else {
      s[i] = ((s[i - 7] << 9) ^ (s[i - 6] >> 7)) & 0xFFFF;
    }
  }
  for (int r = 0; r <= 8; ++r) {
    // Round r takes s[6r] to s[6r+5].
    for (int j = 0; j < 6; ++j) ek[j][r] = s[6 * r + j];
  }
}

void Idea_InvertKey(const IdeaKey ek, IdeaKey dk) {
  // Runs the rounds backwards. Multiplicative subkeys are inverted and additive ones negated.
  // Inner rounds swap the additive pair because each round exchanges x[1] and x[2].
  for (int r = 0; r <= 8; ++r) {
    dk[0][8 - r] = Idea_Inv(ek[0][r]);
    dk[3][8 - r] = Idea_Inv(ek[3][r]);
    if (r == 0 || r == 8) {
      dk[1][8 - r] = Neg16(ek[1][r]);
      dk[2][8 - r] = Neg16(ek[2][r]);
    } else {
      dk[1][8 - r] = Neg16(ek[2][r]);
      dk[2][8 - r] = Neg16(ek[1][r]);
    }
  }
  for (int r = 0; r < 8; ++r) {
    // The MA-stage subkeys are reused unchanged, because that stage XORs the same t1 and t2 values
    // back in.
    dk[4][7 - r] = ek[4][r];
    dk[5][7 - r] = ek[5][r];
  }
}

void Idea_Cipher(const int32_t* in, int32_t* out, const IdeaKey key, int32_t count) {
  for (int32_t k = 0; k < count; k += 4) {
    int32_t x[4];
    // Words past count pad the last block with zeros, but out[k..k+3] is still written in full.
    for (int i = 0; i < 4; ++i) x[i] = k + i < count ? (in[k + i] & 0xFFFF) : 0;
    for (int r = 0; r < 8; ++r) {
      x[0] = Idea_Mul(x[0], key[0][r]);
      x[3] = Idea_Mul(x[3], key[3][r]);
      x[1] = Add16(x[1], key[1][r]);
      x[2] = Add16(x[2], key[2][r]);
      int32_t t0 = Idea_Mul(key[4][r], x[0] ^ x[2]);
      int32_t t1 = Idea_Mul(key[5][r], Add16(t0, x[1] ^ x[3]));
      int32_t t2 = Add16(t0, t1);
      x[0] ^= t1;
      x[3] ^= t2;
      int32_t x1 = x[1];
      x[1] = x[2] ^ t1;
      x[2] = x1 ^ t2;
    }
    // The output step takes x[2] before x[1], undoing the final round's swap.
    out[k] = Idea_Mul(x[0], key[0][8]);
    out[k + 1] = Add16(x[2], key[1][8]);
    out[k + 2] = Add16(x[1], key[2][8]);
    out[k + 3] = Idea_Mul(x[3], key[3][8]);
  }
}

int32_t Idea_CipherTextSize(const char* plain, uint8_t mode) {
  size_t len = strlen(plain);
  // Rounded up to whole blocks. For "abc": 4 words, 21 digit bytes or 11 letter bytes.
  int64_t words = 4 * static_cast<int64_t>((len + 3) / 4);
  if (mode == IDEA_MODE_DIGITS) return static_cast<int32_t>(5 * words + 1);
  if (mode == IDEA_MODE_LETTERS) return static_cast<int32_t>(5 * words / 2 + 1);
  return 0;
}

int32_t Idea_PlainTextSize(const char* cipher, uint8_t mode) {
  int64_t len = static_cast<int64_t>(strlen(cipher));
  if (mode == IDEA_MODE_DIGITS) return static_cast<int32_t>(len / 5 + 1);
  if (mode == IDEA_MODE_LETTERS) return static_cast<int32_t>(2 * len / 5 + 1);
  return 0;
}

void Idea_EncryptText(const char* plain, char* out, size_t outCap, const char* keyText, uint8_t mode) {
  if (outCap == 0) return;
  out[0] = '\0';
  if (mode != IDEA_MODE_DIGITS && mode != IDEA_MODE_LETTERS) return;
  size_t len = strlen(plain);
  size_t need = static_cast<size_t>(Idea_CipherTextSize(plain, mode));
  if (need > outCap) return;
  std::vector<int32_t> words(len);
  // The cast keeps bytes 128-255 positive, so each word is 0-255.
  for (size_t i = 0; i < len; ++i) words[i] = static_cast<unsigned char>(plain[i]);
  size_t w = 4 * ((len + 3) / 4);
  std::vector<int32_t> cipher(w);
  IdeaKey ek;
  Idea_ExpandKey(keyText, ek);
  Idea_Cipher(words.data(), cipher.data(), ek, static_cast<int32_t>(len));
  std::string digits;
  digits.reserve(5 * w);
  for (size_t i = 0; i < w; ++i) {
    char group[8];
    // Each word is at most 65535, so it always yields exactly five digits.
    snprintf(group, sizeof group, "%05d", static_cast<int>(cipher[i]));
    digits += group;
  }
  if (mode == IDEA_MODE_DIGITS) {
    memcpy(out, digits.c_str(), digits.size() + 1);
    return;
  }
  size_t n = 0;
  // 5w is even, because w is a multiple of 4. The pair "07" becomes character 72.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out[n++] = static_cast<char>(65 + (digits[i] - '0') * 10 + (digits[i + 1] - '0'));
  }
  out[n] = '\0';
}

bool Idea_IsCipherText(const char* cipher, const char* keyText) {
  // Bounded at 261, so any longer input fails the length check.
  size_t len = strnlen(cipher, 5 * kMaxGroups + 1);
  if (len % 5 != 0 || len > 5 * static_cast<size_t>(kMaxGroups)) return false;
  for (size_t i = 0; i < len; ++i) {
    if (cipher[i] < '0' || cipher[i] > '9') return false;
  }
  int groups = static_cast<int>(len / 5);
  int32_t in[kMaxGroups] = {};
  int32_t plain[kMaxGroups] = {};
  for (int g = 0; g < groups; ++g) {
    in[g] = GroupValue(cipher + 5 * g, 5);
    // Rejects groups such as 99999 that cannot be a word.
    if (in[g] > 0xFFFF) return false;
  }
  IdeaKey ek;
  IdeaKey dk;
  Idea_ExpandKey(keyText, ek);
  Idea_InvertKey(ek, dk);
  Idea_Cipher(in, plain, dk, groups);
  for (int g = 0; g < groups; ++g) {
    // An encrypted character always decrypts to a word below 256. The empty text has no groups and
    // passes.
    if ((plain[g] & 0xFFFF) > 0xFF) return false;
  }
  return true;
}

void Idea_DecryptText(const char* cipher, char* out, size_t outCap, const char* keyText, uint8_t mode) {
  if (outCap == 0) return;
  out[0] = '\0';
  if (mode != IDEA_MODE_DIGITS && mode != IDEA_MODE_LETTERS) return;
  // Only the first 52 groups are ever used: 260 digits, or 130 letters.
  std::string digits;
  if (mode == IDEA_MODE_DIGITS) {
    digits.assign(cipher, strnlen(cipher, 5 * kMaxGroups));
  } else {
    size_t letters = strnlen(cipher, 5 * kMaxGroups / 2);
    for (size_t i = 0; i < letters; ++i) {
      // A letter below 65 wraps around. '@' (64) gives -1, which becomes 99.
      int v = (static_cast<unsigned char>(cipher[i]) - 65) % 100;
      if (v < 0) v += 100;
      digits += static_cast<char>('0' + v / 10);
      digits += static_cast<char>('0' + v % 10);
    }
  }
  // Trailing digits that do not fill a group are dropped.
  int groups = static_cast<int>(digits.size() / 5);
  if (groups > kMaxGroups) groups = kMaxGroups;
  int32_t in[kMaxGroups] = {};
  int32_t plain[kMaxGroups] = {};
  for (int g = 0; g < groups; ++g) in[g] = GroupValue(digits.data() + 5 * g, 5) & 0xFFFF;
  IdeaKey ek;
  IdeaKey dk;
  Idea_ExpandKey(keyText, ek);
  Idea_InvertKey(ek, dk);
  Idea_Cipher(in, plain, dk, groups);
  // outCap is at least 1 here, so outCap - 1 cannot wrap.
  size_t n = static_cast<size_t>(groups) < outCap - 1 ? static_cast<size_t>(groups) : outCap - 1;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(plain[i] & 0xFF);
  out[n] = '\0';
}
