#pragma once

#include <gst/gst.h>

#include <string>

namespace Kovra::Testing {

// The first element inside the pipeline (at any depth) made by the named factory; borrowed.
inline GstElement* elementOf(GstElement* pipeline, const char* factory) {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GstElement* found = nullptr;
    GValue item = G_VALUE_INIT;
    while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* made = gst_element_get_factory(element);
        if (made && std::string(GST_OBJECT_NAME(made)) == factory) found = element;
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
}

}  // namespace Kovra::Testing
