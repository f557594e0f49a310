// Elliptic-curve arithmetic on y^2 = x^3 - 3x + b over the fields of P-256
// and P-384, in projective coordinates with values in Montgomery form.
//
// The addition is the complete one for a = -3 of Renes, Costello and
// Batina: it is right for doubling and for the point at infinity too, so
// the ladder needs no special cases and no branches.

#include "net/tls/ec.h"

#include <cstring>

#include "lib/text/encodings.h"
#include "lib/wire/byte_reader.h"
#include "net/tls/bignum.h"
#include "net/tls/random.h"

namespace {

// Room for the larger curve. P-256 uses only the first c.limbs limbs of an element and the rest
// may be uninitialized, so every loop and comparison must stop at c.limbs.
constexpr std::size_t MAX_LIMBS = EC_MAX_SCALAR_SIZE / sizeof(limb);
constexpr std::uint8_t UNCOMPRESSED_POINT = 0x04;

struct curve_constants {
    std::size_t size;
    const char* prime;
    const char* b;
    const char* gx;
    const char* gy;
    const char* order;
};

// The domain parameters as the curves' definitions give them, in hex.
constexpr curve_constants P256 = {
    32,
    "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
    "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5",
    "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551",
};

constexpr curve_constants P384 = {
    48,
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffe"
    "ffffffff0000000000000000ffffffff",
    "b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875a"
    "c656398d8a2ed19d2a85c8edd3ec2aef",
    "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a38"
    "5502f25dbf55296c3a545e3872760ab7",
    "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c0"
    "0a60b1ce1d7e819d7a431d7c90ea0e5f",
    "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf"
    "581a0db248b0a77aecec196accc52973",
};

struct element {
    limb v[MAX_LIMBS];
};

// Stands for the affine point (x/z, y/z). A z of zero is the point at infinity, and one point has
// many representations, so points cannot be compared by their limbs.
struct point {
    element x, y, z;
};

// A curve ready for arithmetic: both moduli, and b and the generator in
// Montgomery form.
struct curve {
    std::size_t size;
    std::size_t limbs;
    montgomery_modulus p;
    montgomery_modulus n;
    // The order as big-endian bytes, kept beside its Montgomery setup because minus_two works on
    // bytes.
    std::uint8_t order[EC_MAX_SCALAR_SIZE];
    element b;
    point generator;
};

// Needs size, limbs and p of the curve to be set already, which fixes the order of the steps in
// load_curve.
void montgomery_from_hex(const char* hex, const curve& c, element& out) {
    std::uint8_t bytes[EC_MAX_SCALAR_SIZE];
    hex_to_bytes(bytes, hex, c.size);
    limbs_from_bytes(out.v, c.limbs, {bytes, c.size});
    to_montgomery(out.v, out.v, c.p);
}

void load_curve(ec_curve which, curve& c) {
    const curve_constants& k = which == ec_curve::P256 ? P256 : P384;
    c.size = k.size;
    c.limbs = k.size / sizeof(limb);
    std::uint8_t bytes[EC_MAX_SCALAR_SIZE];
    hex_to_bytes(bytes, k.prime, k.size);
    montgomery_setup(c.p, {bytes, k.size});
    hex_to_bytes(c.order, k.order, k.size);
    montgomery_setup(c.n, {c.order, k.size});
    montgomery_from_hex(k.b, c, c.b);
    montgomery_from_hex(k.gx, c, c.generator.x);
    montgomery_from_hex(k.gy, c, c.generator.y);
    // A plain one has to be converted like any other value, since one in Montgomery form is not
    // the number 1.
    c.generator.z = {{1}};
    to_montgomery(c.generator.z.v, c.generator.z.v, c.p);
}

// The field operations, named short so that the formulas read as written.
struct field_ops {
    // Operands and results are all in Montgomery form modulo p. Each result is a fresh element, so
    // an operand can safely be the variable that is being assigned.
    const curve& c;
    element mul(const element& a, const element& b) const {
        element r;
        montgomery_multiply(r.v, a.v, b.v, c.p);
        return r;
    }
    element add(const element& a, const element& b) const {
        element r;
        modular_add(r.v, a.v, b.v, c.p);
        return r;
    }
    element sub(const element& a, const element& b) const {
        element r;
        modular_subtract(r.v, a.v, b.v, c.p);
        return r;
    }
};

// Works on copies and returns a new point, so both operands may be the same point, as in the
// doublings of multiply_point. The intermediate values are reused heavily, so the order of the
// statements matters.
point add_points(const curve& c, const point& p1, const point& p2) {
    const field_ops f{c};
    const element &X1 = p1.x, &Y1 = p1.y, &Z1 = p1.z, &X2 = p2.x, &Y2 = p2.y, &Z2 = p2.z;
    element t0 = f.mul(X1, X2), t1 = f.mul(Y1, Y2), t2 = f.mul(Z1, Z2);
    // One product gives both cross terms: (X1 + Y1)(X2 + Y2) less X1 X2 and Y1 Y2 leaves t3 = X1
    // Y2 + X2 Y1. The same trick then gives t4 = Y1 Z2 + Y2 Z1 and Y3 = X1 Z2 + X2 Z1.
    element t3 = f.mul(f.add(X1, Y1), f.add(X2, Y2));
    element t4 = f.add(t0, t1);
    t3 = f.sub(t3, t4);
    t4 = f.mul(f.add(Y1, Z1), f.add(Y2, Z2));
    element X3 = f.add(t1, t2);
    t4 = f.sub(t4, X3);
    X3 = f.mul(f.add(X1, Z1), f.add(X2, Z2));
    element Y3 = f.sub(X3, f.add(t0, t2));
    // Up to the second use of X3 this builds 3 (Y3 - b Z1 Z2), tripling by additions; Z3 and X3
    // then become Y1 Y2 minus and plus that value.
    element Z3 = f.mul(c.b, t2);
    X3 = f.sub(Y3, Z3);
    Z3 = f.add(X3, X3);
    X3 = f.add(X3, Z3);
    Z3 = f.sub(t1, X3);
    X3 = f.add(t1, X3);
    Y3 = f.mul(c.b, Y3);
    t1 = f.add(t2, t2);
    t2 = f.add(t1, t2);
    // Still needs t0 as X1 X2; only afterwards does t0 become 3 X1 X2 - 3 Z1 Z2.
    Y3 = f.sub(f.sub(Y3, t2), t0);
    Y3 = f.add(f.add(Y3, Y3), Y3);
    t0 = f.sub(f.add(f.add(t0, t0), t0), t2);
    // Both products with the old Y3 are saved before Y3 is overwritten, and the new Y3 is formed
    // before X3 changes, because it uses the old X3.
    t1 = f.mul(t4, Y3);
    t2 = f.mul(t0, Y3);
    Y3 = f.add(f.mul(X3, Z3), t2);
    X3 = f.sub(f.mul(t3, X3), t1);
    Z3 = f.add(f.mul(t4, Z3), f.mul(t3, t0));
    return {X3, Y3, Z3};
}

// Takes a where choose is set and b otherwise. The output may be b itself, which is how
// multiply_point keeps its current candidate.
void select_point(point& out, bool choose, const point& a, const point& b, std::size_t limbs) {
    limbs_select(out.x.v, choose, a.x.v, b.x.v, limbs);
    limbs_select(out.y.v, choose, a.y.v, b.y.v, limbs);
    limbs_select(out.z.v, choose, a.z.v, b.z.v, limbs);
}

point infinity(const curve& c) {
    point r = {{{0}}, {{1}}, {{0}}};
    to_montgomery(r.y.v, r.y.v, c.p);
    return r;
}

// A fixed window of four bits: four doublings and one addition of a
// multiple of the base for each digit of the scalar, the multiple read by
// scanning the whole table with masks.
point multiply_point(const curve& c, const std::uint8_t* scalar, const point& base) {
    constexpr unsigned DIGITS = 16;
    point table[DIGITS];
    // Entry i holds i times the base. With infinity as entry 0, a zero digit costs the same
    // addition as any other digit.
    table[0] = infinity(c);
    table[1] = base;
    for (unsigned i = 2; i < DIGITS; ++i)
        table[i] = add_points(c, table[i - 1], base);

    point r = infinity(c);
    for (std::size_t at = 0; at < 2 * c.size; ++at) {
        for (int i = 0; i < 4; ++i)
            r = add_points(c, r, r);
        // Digits go from the most significant down, the high half of each byte first: a byte a7
        // adds 10 times the base, then, after four more doublings, 7 times.
        const unsigned digit = at % 2 == 0 ? scalar[at / 2] >> 4 : scalar[at / 2] & 15;
        point multiple = table[0];
        for (unsigned i = 1; i < DIGITS; ++i)
            select_point(multiple, ((i ^ digit) - 1) >> 31, table[i], multiple, c.limbs);
        r = add_points(c, r, multiple);
    }
    return r;
}

// The exponent p - 2 or n - 2, for inversion by Fermat's little theorem.
void minus_two(const std::uint8_t* value, std::uint8_t* out, std::size_t size) {
    unsigned borrow = 2;
    for (std::size_t i = size; i-- > 0;) {
        const int digit = value[i] - static_cast<int>(borrow);
        out[i] = static_cast<std::uint8_t>(digit);
        borrow = digit < 0 ? 1 : 0;
    }
}

// The affine coordinates, as plain (not Montgomery) numbers; false for the
// point at infinity.
bool to_affine(const curve& c, const point& q, element& x, element& y) {
    // Infinity has no affine coordinates, and a zero z has no inverse.
    if (limbs_zero(q.z.v, c.limbs))
        return false;
    std::uint8_t prime[EC_MAX_SCALAR_SIZE], exponent[EC_MAX_SCALAR_SIZE];
    limbs_to_bytes(c.p.value, c.limbs, {prime, c.size});
    minus_two(prime, exponent, c.size);
    element inverse;
    // z is in Montgomery form, so its inverse is too, and so are the two products; they become
    // plain numbers only in the last two conversions.
    montgomery_power_public(inverse.v, q.z.v, {exponent, c.size}, c.p);
    montgomery_multiply(x.v, q.x.v, inverse.v, c.p);
    montgomery_multiply(y.v, q.y.v, inverse.v, c.p);
    from_montgomery(x.v, x.v, c.p);
    from_montgomery(y.v, y.v, c.p);
    return true;
}

// Reads an uncompressed point whose coordinates are below p and which
// satisfies the curve's equation.
bool decode_point(const curve& c, std::span<const std::uint8_t> bytes, point& out) {
    // The size is checked first because the subspans below rely on it: 65 bytes for P-256, 97 for
    // P-384. Infinity has no encoding here, as z is set to one.
    if (bytes.size() != 1 + 2 * c.size || bytes[0] != UNCOMPRESSED_POINT)
        return false;
    if (!limbs_from_bytes(out.x.v, c.limbs, bytes.subspan(1, c.size)) ||
        !limbs_from_bytes(out.y.v, c.limbs, bytes.subspan(1 + c.size, c.size)) ||
        !limbs_less(out.x.v, c.p.value, c.limbs) || !limbs_less(out.y.v, c.p.value, c.limbs))
        return false;
    to_montgomery(out.x.v, out.x.v, c.p);
    to_montgomery(out.y.v, out.y.v, c.p);
    out.z = {{1}};
    to_montgomery(out.z.v, out.z.v, c.p);

    const field_ops f{c};
    const element x2 = f.mul(out.x, out.x);
    const element three_x = f.add(f.add(out.x, out.x), out.x);
    const element right = f.add(f.sub(f.mul(x2, out.x), three_x), c.b);
    const element left = f.mul(out.y, out.y);
    // Both sides are in Montgomery form, and comparing bytes is right because each residue has a
    // single reduced value.
    return std::memcmp(left.v, right.v, c.limbs * sizeof(limb)) == 0;
}

// Takes plain affine coordinates from to_affine; the caller checks that out holds 1 + 2 * size
// bytes.
void encode_point(const curve& c, const element& x, const element& y, std::span<std::uint8_t> out) {
    out[0] = UNCOMPRESSED_POINT;
    limbs_to_bytes(x.v, c.limbs, out.subspan(1, c.size));
    limbs_to_bytes(y.v, c.limbs, out.subspan(1 + c.size, c.size));
}

bool scalar_in_range(const curve& c, std::span<const std::uint8_t> scalar) {
    element k;
    return scalar.size() == c.size && limbs_from_bytes(k.v, c.limbs, scalar) &&
           !limbs_zero(k.v, c.limbs) && limbs_less(k.v, c.n.value, c.limbs);
}

// DER: a definite length in the short form or the one-byte long form,
// which is all that a signature on these curves needs.
bool read_der_length(byte_reader& in, std::size_t& length) {
    constexpr std::uint8_t ONE_LENGTH_BYTE = 0x81;
    const std::uint8_t first = in.u8();
    if (first < 0x80) {
        length = first;
    } else if (first == ONE_LENGTH_BYTE) {
        length = in.u8();
        if (length < 0x80)
            return false;
    } else {
        return false;
    }
    // A read past the end is caught here once for all the bytes above, and callers may then take
    // length bytes without another check.
    return in.ok() && in.has(length);
}

// A positive INTEGER below the order, of 1 to size bytes after its sign byte.
bool read_der_scalar(byte_reader& in, const curve& c, element& out) {
    constexpr std::uint8_t INTEGER = 0x02;
    std::size_t length;
    if (in.u8() != INTEGER || !read_der_length(in, length) || length == 0)
        return false;
    auto bytes = in.bytes(length);
    if (bytes[0] & 0x80)
        return false;
    if (bytes[0] == 0) {
        // A leading zero is allowed only where the next byte would look negative: 00 80 is read as
        // 80, while 00 7f and a lone 00 are refused.
        if (bytes.size() == 1 || !(bytes[1] & 0x80))
            return false;
        bytes = bytes.subspan(1);
    }
    return bytes.size() <= c.size && limbs_from_bytes(out.v, c.limbs, bytes) &&
           !limbs_zero(out.v, c.limbs) && limbs_less(out.v, c.n.value, c.limbs);
}

bool read_der_signature(std::span<const std::uint8_t> der, const curve& c, element& r, element& s) {
    constexpr std::uint8_t SEQUENCE = 0x30;
    byte_reader in(der);
    std::size_t length;
    // The sequence must fill the input exactly; the last check below refuses bytes inside it after
    // s.
    if (in.u8() != SEQUENCE || !read_der_length(in, length) || length != in.remaining())
        return false;
    return read_der_scalar(in, c, r) && read_der_scalar(in, c, s) && in.remaining() == 0;
}

} // namespace

std::size_t ec_scalar_size(ec_curve curve) {
    return curve == ec_curve::P256 ? P256.size : P384.size;
}

std::size_t ec_point_size(ec_curve curve) {
    return 1 + 2 * ec_scalar_size(curve);
}

void ec_generate_private_key(ec_curve which, std::span<std::uint8_t> scalar) {
    curve c;
    load_curve(which, c);
    // A draw out of range is thrown away whole rather than reduced modulo n, which would make some
    // scalars likelier than others. Both orders are close to the top of their byte range, so
    // repeats are rare.
    do
        random_bytes_or_die(scalar.first(c.size));
    while (!scalar_in_range(c, scalar.first(c.size)));
}

bool ec_public_key(ec_curve which, std::span<const std::uint8_t> scalar,
                   std::span<std::uint8_t> point_out) {
    curve c;
    load_curve(which, c);
    if (!scalar_in_range(c, scalar) || point_out.size() < 1 + 2 * c.size)
        return false;
    element x, y;
    if (!to_affine(c, multiply_point(c, scalar.data(), c.generator), x, y))
        return false;
    encode_point(c, x, y, point_out);
    return true;
}

bool ec_shared_secret(ec_curve which, std::span<const std::uint8_t> scalar,
                      std::span<const std::uint8_t> peer, std::span<std::uint8_t> secret) {
    curve c;
    load_curve(which, c);
    point q;
    // The peer's point is checked before the secret scalar touches it: a point off the curve could
    // lie in a small group and reveal part of the scalar.
    if (!scalar_in_range(c, scalar) || secret.size() < c.size || !decode_point(c, peer, q))
        return false;
    element x, y;
    if (!to_affine(c, multiply_point(c, scalar.data(), q), x, y))
        return false;
    limbs_to_bytes(x.v, c.limbs, secret.first(c.size));
    return true;
}

// With w = 1/s modulo n, the point (e w) G + (r w) Q must have x = r modulo n.
bool ecdsa_verify(ec_curve which, std::span<const std::uint8_t> public_point,
                  std::span<const std::uint8_t> digest, std::span<const std::uint8_t> signature) {
    curve c;
    load_curve(which, c);
    point q;
    element r, s, e;
    if (!decode_point(c, public_point, q) || !read_der_signature(signature, c, r, s))
        return false;
    const element zero = {};
    // A 48-byte digest on P-256 keeps its first 32 bytes.
    limbs_from_bytes(e.v, c.limbs, digest.first(std::min(digest.size(), c.size)));
    // Adding zero serves to reduce: both orders exceed half of their range, so e is below 2n and
    // one subtraction of n is enough.
    modular_add(e.v, e.v, zero.v, c.n);

    std::uint8_t exponent[EC_MAX_SCALAR_SIZE];
    minus_two(c.order, exponent, c.size);
    element w, u1, u2;
    to_montgomery(w.v, s.v, c.n);
    montgomery_power_public(w.v, w.v, {exponent, c.size}, c.n);
    // One factor is plain and w is in Montgomery form, so the extra factors cancel and u1 and u2
    // come out plain, ready to be written as scalar bytes.
    montgomery_multiply(u1.v, e.v, w.v, c.n);
    montgomery_multiply(u2.v, r.v, w.v, c.n);

    std::uint8_t u1_bytes[EC_MAX_SCALAR_SIZE], u2_bytes[EC_MAX_SCALAR_SIZE];
    limbs_to_bytes(u1.v, c.limbs, {u1_bytes, c.size});
    limbs_to_bytes(u2.v, c.limbs, {u2_bytes, c.size});
    // Either multiple may be infinity, or both may be the same point; the complete addition covers
    // these cases.
    const point sum =
        add_points(c, multiply_point(c, u1_bytes, c.generator), multiply_point(c, u2_bytes, q));
    element x, y;
    if (!to_affine(c, sum, x, y))
        return false;
    // The coordinate is reduced modulo p, which is larger than n on both curves, so it may still
    // be n or more. It must be brought below n before it is compared with r.
    modular_add(x.v, x.v, zero.v, c.n);
    return std::memcmp(x.v, r.v, c.limbs * sizeof(limb)) == 0;
}
