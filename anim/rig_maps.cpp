// The rig's maps: the head turned about its pivot, the trunk by rows, and carrying pictures
// through them.
#include <numbers>
#include <opencv2/imgproc.hpp>

#include "anim/rig_steps.hpp"
#include "imaging/rows.hpp"

namespace rig {

// The x and y maps cover only the box, so their row 0 is frame row r.y, while row_reach is indexed
// by frame row and stays 0 above and below the box.
Map Rig::head_patch(const HeadPose& h) const {
    // Outside the head weight's box nothing moves.
    const cv::Rect r = w_head_box_.rect(base_.picture.size());
    Map out{cv::Mat(r.size(), CV_32F), cv::Mat(r.size(), CV_32F)};
    out.row_reach.assign(base_.H, 0.0f);
    const double a = -h.ang * std::numbers::pi / 180, ca = std::cos(a), sa = std::sin(a);
    for (int y = r.y; y < r.y + r.height; ++y) {
        const float* w = base_.w_head.ptr<float>(y);
        // Both pointers are moved back by r.x so that frame columns index them: with r.x = 100,
        // ox[100] is the first element of the patch's row.
        float* ox = out.x.ptr<float>(y - r.y) - r.x;
        float* oy = out.y.ptr<float>(y - r.y) - r.x;
        imaging::turn_row({ca, sa, base_.pivot.x, base_.pivot.y, h.tx, h.ty}, w, r.x, r.x + r.width,
                          y, ox, oy);
        out.row_reach[y] = imaging::run_reach(ox, oy, r.x, r.x + r.width, y);
    }
    return out;
}

TrunkRows Rig::trunk_rows(const BodyPose& b) const {
    // A body_map that is set replaces the default entirely. Its result must cover the frame,
    // because operator() reads full by frame row and column.
    if (!body_map) return _default_trunk(b);
    TrunkRows t;
    t.full = body_map(*this, b);
    return t;
}

TrunkRows Rig::_default_trunk(const BodyPose& b) const {
    TrunkRows t;
    cv::Mat M = cv::getRotationMatrix2D(
        cv::Point2f(static_cast<float>(base_.hip.x), static_cast<float>(base_.hip.y)), b.ang,
        1.015);
    M.at<double>(0, 2) += b.tx;
    cv::Mat Mi;
    // Sampling asks where each output pixel reads in the source, so the forward turn about the
    // hip, with its 1.015 enlargement and sideways shift, has to be inverted.
    cv::invertAffineTransform(M, Mi);
    std::copy(Mi.ptr<double>(), Mi.ptr<double>() + 6, t.m);
    t.inv = static_cast<float>(1.0 / (base_.H - base_.shoulder));
    t.sh = static_cast<float>(base_.shoulder);
    t.breath = static_cast<float>(b.breath);
    t.m0 = static_cast<float>(t.m[0]);
    t.m3 = static_cast<float>(t.m[3]);
    return t;
}

void TrunkRows::operator()(int y, int x0, int x1, float* qx, float* qy) const {
    // Either branch writes from the first element of qx and qy on, not at x0.
    if (!full.x.empty()) {
        std::copy(full.x.ptr<float>(y) + x0, full.x.ptr<float>(y) + x1, qx);
        std::copy(full.y.ptr<float>(y) + x0, full.y.ptr<float>(y) + x1, qy);
        return;
    }
    const float bx = static_cast<float>(m[1] * y + m[2]), by = static_cast<float>(m[4] * y + m[5]);
    imaging::lift_row({m0, m3, bx, by, sh, inv, breath}, x0, x1, qx, qy);
}

Map Rig::default_body_map(const BodyPose& b) const {
    Map out{cv::Mat(base_.H, base_.W, CV_32F), cv::Mat(base_.H, base_.W, CV_32F)};
    // Calling _default_trunk and not trunk_rows lets a body_map build on this map without calling
    // itself again.
    const TrunkRows rows = _default_trunk(b);
    for (int y = 0; y < base_.H; ++y) rows(y, 0, base_.W, out.x.ptr<float>(y), out.y.ptr<float>(y));
    return out;
}

Map Rig::plain_grid() const {
    Map m;
    cv::repeat(index_line(base_.W, false), base_.H, 1, m.x);
    m.y = along_rows(index_line(base_.H, true), base_.W);
    return m;
}

// src sampled through the full-size maps (mx, my) on runs, written to the same places of the
// full-size dst.
void remap_runs(const cv::Mat& src, const cv::Mat& mx, const cv::Mat& my, const Spans& runs,
                cv::Mat& dst, pelmora::Border border) {
    for (int y = 0; y < static_cast<int>(runs.size()); ++y)
        for (const auto& [x0, x1] : runs[y]) {
            const cv::Rect run(x0, y, x1 - x0, 1);
            // d is a view into dst, which must already have its full size; pixels outside the runs
            // keep their values.
            cv::Mat d = dst(run);
            pelmora::remap_linear(std::span(&src, 1), mx, my, run, std::span(&d, 1), border);
        }
}

// The pictures srcs sampled through the trunk map on runs, written to the same places of the
// full-size dsts.
void carry_runs(std::span<const cv::Mat> srcs, const TrunkRows& q, const Spans& runs,
                std::span<cv::Mat> dsts) {
    const int W = dsts[0].cols;
    cv::Mat qx(1, W, CV_32F), qy(1, W, CV_32F);
    std::vector<cv::Mat> d(dsts.size());
    for (int y = 0; y < static_cast<int>(runs.size()); ++y)
        for (const auto& [x0, x1] : runs[y]) {
            // The coordinates fill the front of the scratch rows while the views start at x0: a
            // run [40, 55) uses qx[0] to qx[14] and lands in columns 40 to 54.
            q(y, x0, x1, qx.ptr<float>(), qy.ptr<float>());
            for (size_t i = 0; i < d.size(); ++i) d[i] = dsts[i](cv::Rect(x0, y, x1 - x0, 1));
            pelmora::remap_linear(srcs, qx, qy, cv::Rect(0, 0, x1 - x0, 1), d);
        }
}

}  // namespace rig
