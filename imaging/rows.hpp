#pragma once
// Row kernels of the rig's maps, written once with Highway and run with the processor's best
// instruction set. Each gives exactly the values of the plain loop its comment states.
namespace imaging {

// The largest of |qx[x] − x| and |qy[x] − y| over x0 … x1 − 1 (0 when there are none).
float run_reach(const float* qx, const float* qy, int x0, int x1, int y);

// A rotation about a pivot and a shift, weighted per pixel, for row y's columns x0 … x1 − 1
// (ox, oy and w indexed by column), in double precision:
//   rx = ca × (x − px) − sa × (y − py) + px − tx,  ry = sa × (x − px) + ca × (y − py) + py − ty,
//   ox[x] = float(x + w[x] × (rx − x)),            oy[x] = float(y + w[x] × (ry − y)).
struct Turn {
    double ca, sa, px, py, tx, ty;
};
void turn_row(const Turn& t, const float* w, int x0, int x1, int y, float* ox, float* oy);

// An affine row with a breathing lift under a shoulder line, for columns x0 … x1 − 1 (qx and qy
// from their first element on):
//   qx = m0 × x + bx,  q = m3 × x + by,  t = clamp((q − sh) × inv, 0, 1),
//   qy = q + breath × (1 − t × t × (3 − 2 × t)).
struct Lift {
    float m0, m3, bx, by, sh, inv, breath;
};
void lift_row(const Lift& l, int x0, int x1, float* qx, float* qy);

// o[x] −= w[x] × s for x0 <= x < x1.
void minus_scaled(float* o, const float* w, float s, int x0, int x1);
// o[x] = x for x0 <= x < x1.
void iota(float* o, int x0, int x1);

// The first x in [x0, x1) where (p[x] != 0) equals `nonzero`; x1 when there is none.
int find_float(const float* p, bool nonzero, int x0, int x1);
// The first x in [x0, x1) where (c[x] == v) equals `equal`; x1 when there is none.
int find_byte(const unsigned char* c, unsigned char v, bool equal, int x0, int x1);
// c[x] = 1 where c[x] is 0 and k[x] is 0, for x0 <= x < x1.
void one_where_both_zero(unsigned char* c, const float* k, int x0, int x1);

}  // namespace imaging
