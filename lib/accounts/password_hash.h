// Password hashing and checking: the Unix crypt formats (two-character-salt
// DES, "$1$" MD5, "$5$" SHA-256 and "$6$" SHA-512 with an optional
// "rounds=N$" field), salts, reading a password without echo, checking a
// typed password against an account and judging a new password's strength.
//
// Texts that held a password are overwritten before their memory is given
// back. Nothing here stores anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <pwd.h>
#include <span>
#include <string>
#include <string_view>

inline constexpr std::size_t STORED_HASH_BUFFER_SIZE = 256;
inline constexpr std::size_t PASSWORD_MAX_LENGTH = 4095;
// Room for any method prefix, a caller's salt of up to 34 characters and NUL.
inline constexpr std::size_t SALT_BUFFER_SIZE = 40;

// The crypt alphabet: 0 is '.', 1 '/', then digits, upper and lower case.
char salt_char_of_value(unsigned value);
// The inverse of salt_char_of_value; 0 for characters outside the alphabet.
unsigned salt_value_of_char(char c);
// count characters of value, least significant 6 bits first; returns the end.
char* salt_chars_of_number(char* out, std::uint32_t value, int count);
// Four characters of a 24-bit value, most significant first; returns the end.
char* salt_chars_of_24_bits(char* out, std::uint32_t value);

// Writes 2 * count salt characters and a NUL; returns the generator state.
std::uint32_t fill_random_salt(char* out, unsigned count);
// The method of a password set without one chosen. DES keeps only the first
// eight characters of a password, so it is never the default.
inline constexpr char DEFAULT_PASSWORD_METHOD[] = "sha512";

// Writes a method prefix ("$1$", "$5$", "$6$" or none for DES) and a random
// salt into a buffer of SALT_BUFFER_SIZE bytes; returns the position just
// after the prefix, where a caller may put a salt of its own.
char* make_salt_for_method(char* buffer, const char* method);

std::string hash_password_des(std::string_view password, std::string_view salt);
std::string hash_password_md5(std::string_view password, std::string_view setting);
std::string hash_password_sha(std::string_view password, std::string_view setting);
// Hashes with the method the setting names; anything that is not "$1$",
// "$5$" or "$6$" is DES with the setting's first two characters as salt. The
// DES tables are constant, so free_tables asks for nothing further.
std::string hash_password(const char* password, const char* setting, bool free_tables = false);

// Does nothing: installed so that a signal interrupts a blocking read.
void empty_signal_handler(int);
// Reads a line without echo from a terminal (canonical input stays on),
// after discarding pending input and writing prompt to standard output. A
// time-out of 0 waits for ever; Ctrl-C, the time-out, end of input before
// any character and read errors give none. At most PASSWORD_MAX_LENGTH
// characters are kept. The caller wipes the result when done.
std::optional<std::string> read_password_noecho(int fd, unsigned timeout_seconds,
                                                const char* prompt);
std::optional<std::string> read_password_noecho_stdin(const char* prompt);

// Overwrites a text that held a password.
void wipe_password(std::string& text);

// The hash to check a password of account against: its password field, or
// its shadow entry's (kept in buffer) when the field is "x" or "*"; for no
// account or no shadow entry a text no hash ever equals.
const char* stored_password_hash(const passwd* account,
                                 std::span<char, STORED_HASH_BUFFER_SIZE> buffer);
// 2 when the account needs no password, 1 when password matches, else 0.
int verify_password(const passwd* account, const char* password);
// 2 without asking when no password is needed, -1 when none was read, else
// verify_password's result.
int prompt_and_verify_password(const passwd* account, unsigned timeout_seconds, const char* prompt);
int prompt_and_verify_password_default(const passwd* account);

// 0 when the new password is acceptable; otherwise prints
// "Bad password: REASON" to standard output and returns 1.
int check_password_strength(const char* old_password, const char* new_password,
                            const passwd& account);
