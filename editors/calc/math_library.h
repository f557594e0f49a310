// bc's math library (-l), itself written in bc: e, l, s, c, a and j.
//
// Each function saves ibase and sets it to ten (written A, which reads as
// ten under any base) for its own constants, works at a raised scale with
// autos only, and returns its result divided by one, so that it is cut to
// the caller's scale; scale and ibase are restored.
#pragma once

inline constexpr char CALC_MATH_LIBRARY[] = R"(scale=20
define e(x) {
	auto b, s, d, v, t, i
	b = ibase
	ibase = A
	s = scale
	if (x < 0) {
		scale = s + 6
		v = 1 / e(-x)
		scale = s
		ibase = b
		return (v / 1)
	}
	scale = s + 6 + 0.44 * x
	d = 0
	while (x > 1) {
		d = d + 1
		x = x / 2
		scale = scale + 1
	}
	v = 1 + x
	t = x
	for (i = 2; 1; i++) {
		t = t * x / i
		if (t == 0) break
		v = v + t
	}
	while (d > 0) {
		v = v * v
		d = d - 1
	}
	scale = s
	ibase = b
	return (v / 1)
}
define l(x) {
	auto b, s, p, a, n, v, t, i
	b = ibase
	ibase = A
	if (x <= 0) {
		v = (1 - 10 ^ scale) / 1
		ibase = b
		return (v)
	}
	s = scale
	scale = s + 6
	p = 2
	while (x >= 2) {
		p = p * 2
		x = sqrt(x)
	}
	while (x <= 0.5) {
		p = p * 2
		x = sqrt(x)
	}
	a = (x - 1) / (x + 1)
	n = a * a
	v = a
	for (i = 3; 1; i = i + 2) {
		a = a * n
		t = a / i
		if (t == 0) break
		v = v + t
	}
	v = v * p
	scale = s
	ibase = b
	return (v / 1)
}
define s(x) {
	auto b, s, m, a, q, o, n, v, t, i
	b = ibase
	ibase = A
	m = 0
	if (x < 0) {
		m = 1
		x = -x
	}
	s = scale
	scale = 1.1 * s + 2
	a = a(1)
	scale = 0
	q = (x / a + 2) / 4
	o = q % 2
	scale = 1.1 * s + 2
	x = x - 4 * q * a
	if (o == 1) x = -x
	scale = s + 2
	n = -x * x
	v = x
	t = x
	for (i = 3; 1; i = i + 2) {
		t = t * n / (i * (i - 1))
		if (t == 0) break
		v = v + t
	}
	if (m == 1) v = -v
	scale = s
	ibase = b
	return (v / 1)
}
define c(x) {
	auto b, s, v
	b = ibase
	ibase = A
	s = scale
	scale = 1.2 * s
	v = s(x + 2 * a(1))
	scale = s
	ibase = b
	return (v / 1)
}
define a(x) {
	auto b, s, m, t, n, v, f, i, c
	b = ibase
	ibase = A
	m = 0
	if (x < 0) {
		m = 1
		x = -x
	}
	if (scale < 65) {
		if (x == 1) {
			v = .7853981633974483096156608458198757210492923498437764552437361480
			if (m == 1) v = -v
			ibase = b
			return (v / 1)
		}
		if (x == .2) {
			v = .1973955598498807583700497651947902934475851037878521015176889402
			if (m == 1) v = -v
			ibase = b
			return (v / 1)
		}
	}
	s = scale
	if (x > .2) {
		scale = s + 5
		if (s < 65) t = .1973955598498807583700497651947902934475851037878521015176889402
		if (s >= 65) t = a(.2)
	}
	scale = s + 3
	n = 0
	while (x > .2) {
		n = n + 1
		x = (x - .2) / (1 + .2 * x)
	}
	v = x
	f = -x * x
	for (i = 3; 1; i = i + 2) {
		x = x * f
		c = x / i
		if (c == 0) break
		v = v + c
	}
	v = v + n * t
	if (m == 1) v = -v
	scale = s
	ibase = b
	return (v / 1)
}
define j(n, x) {
	auto b, s, o, a, i, v, f, t
	b = ibase
	ibase = A
	s = scale
	scale = 0
	n = n / 1
	o = 0
	if (n < 0) {
		n = -n
		if (n % 2 == 1) o = 1
	}
	scale = 1.5 * s
	a = 1
	for (i = 2; i <= n; i++) a = a * i
	a = x ^ n / 2 ^ n / a
	t = length(a) - scale(a)
	if (t > 0) scale = scale + t
	f = -x * x / 4
	v = 1
	t = 1
	for (i = 1; 1; i++) {
		t = t * f / i / (n + i)
		if (t == 0) break
		v = v + t
	}
	v = a * v
	if (o == 1) v = -v
	scale = s
	ibase = b
	return (v / 1)
}
)";
