// The Veltrane module for Companion: actions, feedbacks, variables and presets over Veltrane's
// JSON API and event stream.
import { InstanceBase, InstanceStatus, runEntrypoint } from '@companion-module/base'

import { actionDefinitions } from './actions.js'
import { feedbackDefinitions } from './feedbacks.js'
import { presetDefinitions } from './presets.js'
import { RoutingModel } from './RoutingModel.js'
import { levelValues, variableDefinitions, variableValues } from './variables.js'
import { VeltraneApi } from './VeltraneApi.js'

// Reconnects after a lost stream: soon at first, then at most every 30 s.
const kRetryFirstMs = 1000
const kRetryMaxMs = 30000
const kLevelVariablesMs = 200

export class VeltraneInstance extends InstanceBase {
	async init(config, _isFirstInit, secrets) {
		this.model = new RoutingModel()
		this.retryMs = kRetryFirstMs
		this.shape = ''
		this.setActionDefinitions(actionDefinitions(this))
		this.setFeedbackDefinitions(feedbackDefinitions(this))
		this.apply(config, secrets)
	}

	async configUpdated(config, secrets) {
		this.apply(config, secrets)
	}

	async destroy() {
		clearTimeout(this.retry)
		this.api?.closeEvents()
	}

	getConfigFields() {
		return [
			{ type: 'textinput', id: 'host', label: 'Veltrane address', width: 8, default: '127.0.0.1' },
			{ type: 'number', id: 'port', label: 'Port', width: 4, default: 7474, min: 1, max: 65535 },
			{ type: 'checkbox', id: 'tls', label: 'HTTPS (the service has a certificate)', width: 4, default: false },
			{
				type: 'secret-text',
				id: 'token',
				label: 'Access token (veltrane --show-token)',
				width: 12,
				default: '',
			},
			{ type: 'checkbox', id: 'levels', label: 'Levels (meters and clip feedback)', width: 4, default: true },
		]
	}

	apply(config, secrets) {
		clearTimeout(this.retry)
		this.api?.closeEvents()
		this.model.clear()
		this.config = config
		const token = (secrets && secrets.token) || config.token || ''
		const host = String(config.host || '').trim()
		if (!host || !token) {
			this.updateStatus(InstanceStatus.BadConfig, 'Give the address and the access token')
			return
		}
		const bracketed = host.includes(':') && !host.startsWith('[') ? `[${host}]` : host
		this.api = new VeltraneApi(`${config.tls ? 'https' : 'http'}://${bracketed}:${config.port || 7474}`, token)
		this.connect()
	}

	// The documents of a stream that opens replace the last ones whole: what the buttons showed
	// stays until then.
	connect() {
		this.updateStatus(InstanceStatus.Connecting)
		this.api.openEvents({
			levels: this.config.levels !== false,
			onState: (open, why) => {
				if (open) {
					this.retryMs = kRetryFirstMs
					this.updateStatus(InstanceStatus.Ok)
					return
				}
				this.updateStatus(InstanceStatus.Disconnected, why)
				clearTimeout(this.retry)
				this.retry = setTimeout(() => this.connect(), this.retryMs)
				this.retryMs = Math.min(this.retryMs * 2, kRetryMaxMs)
			},
			onEvent: (event, revision, data) => {
				if (!this.model.take(event, revision, data)) return
				this.refresh(event)
			},
		})
	}

	// What an event moved: the feedbacks and variables, and the definitions when the lists changed.
	refresh(event) {
		if (event === 'levels') {
			this.checkFeedbacks('clips', 'sourceLost')
			// Levels come 20 times a second; their variables are sent at most 5 times.
			const now = Date.now()
			if (now - (this.levelsSentAt ?? 0) < kLevelVariablesMs) return
			this.levelsSentAt = now
			this.setVariableValues(levelValues(this.model))
			return
		}
		this.checkFeedbacks('crosspoint', 'muted', 'locked', 'sourceLost')
		const shape = JSON.stringify([
			[...this.model.senders.values()].map((s) => [s.name, s.channels]),
			[...this.model.sources.values()].map((s) => [s.name, s.channels]),
		])
		if (shape !== this.shape) {
			this.shape = shape
			this.setVariableDefinitions(variableDefinitions(this.model))
			this.setPresetDefinitions(presetDefinitions(this.model))
		}
		this.setVariableValues(variableValues(this.model))
	}
}

runEntrypoint(VeltraneInstance, [])
