// The order in which a reader meets an edition's annotations: by the
// chapter of the EPUB they point into (when the EPUB is at hand), then by
// their place in the whole book and in the chapter, then by identifier, so
// that older annotations come first among equals. Edition.md lists them so.
#pragma once

#include <vector>

#include "core/library/model/model.h"

namespace quelp::core {

struct SpineItem;

struct PlacedAnnotation {
  AnnotationId id;
  const Annotation *annotation = nullptr;
};

// Whether `a` comes before `b`. With a spine, an href that is not in it
// comes after every one that is. Progressions compare in the IEEE total
// order (-0.0 before +0.0, NaNs at the ends); a missing total progression
// counts as +0.0.
bool annotation_precedes(const PlacedAnnotation &a, const PlacedAnnotation &b,
                         const std::vector<SpineItem> *spine);

// Puts `item` into the sorted `list` after every item that does not come
// after it.
void insert_annotation_by_position(std::vector<PlacedAnnotation> &list, PlacedAnnotation item,
                                   const std::vector<SpineItem> *spine);

// Sorts in place into reading order; `spine` is the opened EPUB's, or null
// for an edition without one.
void sort_annotations_by_position(std::vector<PlacedAnnotation> &list, const std::vector<SpineItem> *spine);

}  // namespace quelp::core
