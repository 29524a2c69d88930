/*
 * Tears down an effect's leftovers along one of two paths, chosen by whether a chain exists, so
 * that inputs and shader effect are deleted exactly once.
 */
#include "EffectRemains.h"

#include "kelvo/effect_chain.h"
#include "kelvo/resource_pool.h"
#include "kelvo/webgl_es_effect.h"
#include "kelvo/ycbcr_encoder.h"

void FreeEffectRemains(EffectRemains* remains)
{
    if (!remains) {
        return;
    }
    if (remains->chain) {
        // The pool is reached through the chain, so the releases below come before the chain's
        // deletion.
        kelvo::ResourcePool* pool = remains->chain->get_resource_pool();
        FreeFlightSlots(&remains->flight, pool);
        pool->release_fbo(remains->fbo);
        pool->release_2d_texture(remains->texture);
        ReleaseReadback(&remains->readback);
        delete remains->encoder;
        // The chain owns the inputs and the shader effect.
        delete remains->chain;
    } else {
        // No graph took them over.
        for (int i = 0; i < remains->input_count; ++i) {
            // Entries still null are harmless: delete ignores them.
            delete remains->inputs[i];
        }
        delete remains->shader_effect;
    }
    // The record itself goes too, so the caller's pointer dangles afterwards.
    delete remains;
}
