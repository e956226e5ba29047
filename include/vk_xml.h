/* XML request bodies. */
#ifndef VK_XML_H
#define VK_XML_H

#include "vk_records.h"

VKR_BEGIN_DECLS

/* Reads the request body through the input filters and parses it: 0 with
 * *pdoc set (NULL for an empty body), 413 beyond LimitXMLRequestBody, 400
 * for a read error or a body that is not well-formed. */
int vk_xml_parse_input(vk_request *r, vkr_xml_doc **pdoc);

VKR_END_DECLS

#endif
