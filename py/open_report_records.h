// The open report and the records nested in it: OpenReport, MigrationStepReport,
// EmbedderIdentity, DeviceResolution, EffectiveEmbedDevice, CudaDeviceInfo,
// CudaVisibleDevice and GpuAllocationWitness, and the embedder event dicts.
#pragma once

#include <Python.h>

#include "engine/open_report.h"
#include "py/record_type.h"

namespace korvane::py {

extern const RecordClass kPyMigrationStepReport;
extern const RecordClass kPyEmbedderIdentity;
extern const RecordClass kPyCudaDeviceInfo;
extern const RecordClass kPyCudaVisibleDevice;
extern const RecordClass kPyEffectiveEmbedDevice;
extern const RecordClass kPyDeviceResolution;
extern const RecordClass kPyGpuAllocationWitness;
extern const RecordClass kPyOpenReport;

// A new OpenReport object from the stored report (nullptr with the error set).
PyObject* open_report_to_py(const OpenReport& report);

// One plain dict per embedder event; a key that cannot be stored is skipped.
PyObject* embedder_event_to_py(const EmbedderEvent& event);

// Nested values of the records above, for the classes that embed them.
RecordValue cuda_device_info_value(const CudaDeviceInfo& info);
RecordValue cuda_visible_device_value(const CudaVisibleDevice& device);

}  // namespace korvane::py
