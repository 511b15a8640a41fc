// The checks of a field's current Track form before its kind's append path
// (or a read that relies on the same form) runs.
#pragma once

#include "core/result.h"
#include "dataset/error.h"
#include "protocol/track/track.h"

namespace kelvora::append {

// An image, audio or video field grows an inline Fragment index or a paged
// one: Protocol "expected Fragment track, got {kind}" for another inline
// kind, "Fragment field resolved to a scalar-only Track" for the scalar forms.
Result<void, DatasetError> check_fragment_track_form(const ObjectIndex& index);

// A scalar field's cold Track: an inline ScalarBucket index (empty under a
// B-tree index) or, under a B-tree index only, a scalar B-tree reference.
Result<void, DatasetError> check_scalar_track_form(const ObjectIndex& index, bool btree);

}  // namespace kelvora::append
