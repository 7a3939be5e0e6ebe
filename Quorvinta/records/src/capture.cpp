#include "Quorvinta/records/capture.hpp"

namespace quorvinta::records {

using shared_lib::utils::debug::Formatter;

void debug_fmt(Formatter& f, const WindowCaptureInfo& v) {
  f.debug_struct("WindowCaptureInfo")
      .field("pid", v.pid)
      .field("executable_path", v.executable_path)
      .field("title", v.title)
      .finish();
}

void debug_fmt(Formatter& f, const AddMicSourceArgs& v) {
  f.debug_struct("AddMicSourceArgs")
      .field("device_name", v.device_name)
      .field("audio_constraints", v.audio_constraints)
      .finish();
}

void debug_fmt(Formatter& f, const AddCameraSourceArgs& v) {
  f.debug_struct("AddCameraSourceArgs")
      .field("device_name", v.device_name)
      .field("video_constraints", v.video_constraints)
      .finish();
}

}  // namespace quorvinta::records
